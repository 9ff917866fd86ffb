// The browsers of a run: one on the run's connection, or a pool, each dialed
// here, whose tabs share the segments. The pool holds the joining tasks,
// each browser's state (opening, working, gone), the signals of who is
// opening, working or gone, the pages' configuration and their encoder
// slots; it closes the muxing task's messages when the last browser's end.
//
// A lone browser's end (its connection, its tab's crash, a quiet page)
// fails the run. A pool's browser that ends is left out, its segments go
// back to the others, and one line says so; the run fails only when every
// browser is gone.
//
// Threads: Open and Start run on the run loop's thread; a pool's browsers
// each join on a task of their own; Lose and the getters from any thread.
// Teardown, End (or the destructor): the joining tasks, then the browsers
// side by side (each its watch, its tab, its forwarding), each bounded.
#ifndef ENCODER_WEBCODECS_POOL_H_
#define ENCODER_WEBCODECS_POOL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/queue.h"
#include "base/task/signal.h"
#include "encoder/page/encoding.h"
#include "encoder/webcodecs/activity.h"
#include "encoder/webcodecs/failure.h"
#include "encoder/webcodecs/frame_server.h"
#include "encoder/webcodecs/frame_store.h"
#include "encoder/webcodecs/member.h"
#include "encoder/webcodecs/mux_task.h"
#include "encoder/webcodecs/page_script.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder::webcodecs {

class Pool {
 public:
  // The run's rooms the browsers work with.
  struct Run {
    FrameServer& server;
    const FrameStore& store;
    base::Queue<Payload> mux_in;  // closed here, after the last browser
    RunFailure& failure;
    VideoProgress& progress;
    Activity& activity;  // a lone browser's, which the run watches too
    // Reading is over: a page that waits for frames is no longer excused.
    const std::atomic<bool>& input_over;
  };

  // A lone browser on the run's connection to it.
  Pool(Run run, std::shared_ptr<brpclient::Holder> browser, std::string addr);
  // Several, each at its address.
  Pool(Run run, const std::vector<std::string>& addrs);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  bool spread() const { return spread_; }

  // Sets the tabs up: a lone browser's here, a pool's side by side, until
  // one is set up (the others join as they come). Fails when none can
  // serve; a pool says so first unless `ctx` (the run's) ended.
  base::Error Open(const base::Context& ctx);
  // Starts the pages with `config` and watches them; a pool starts with
  // its first tab that is ready. Fails (reported by the caller) when none
  // starts.
  base::Error Start(const base::Context& ctx, const PageConfig& config);
  // Encoder slots of the pages started so far, and the frame requests
  // they keep in flight.
  int64_t slots() const { return slots_.load(); }
  int64_t requests() const { return requests_.load(); }
  // The lone browser's tab crashed; none for a pool.
  base::Error LoneFailure() const;
  // The muxing task found browser `member` at fault.
  void Lose(int64_t member, const base::Error& err);
  // Ends the joining and the browsers; what they send ends with them.
  void End();

 private:
  enum class State { kOpening, kWorking, kGone };

  base::Error openMember(const base::Context& ctx, Member& m);
  // A pool's browser: dialed, set up, started once the first frame is
  // known, then watched.
  void join(Member& m);
  // Left out, or lost mid-run: once per browser. Its segments go back.
  void leave(Member& m, const base::Error& err);
  void countBrowsers();
  // A page has nothing to do through no fault of its own (a pool's page
  // may also wait on the frame server: FrameServer::Waiting).
  bool excused() const;
  // The error when no browser could be set up or started.
  base::Error noneCanServe() const;

  Run run_;
  const bool spread_;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<std::thread> joiners_;
  base::Context join_ctx_ = base::Context::Background();
  base::CancelFunc cancel_joins_;
  base::Watch cancel_joins_on_ctx_;
  base::Signal ended_;  // forwarding and joining stop
  base::Signal configured_, one_opened_, one_working_, none_left_;
  PageConfig config_;  // set before configured_ closes
  std::atomic<int64_t> slots_{0};
  std::atomic<int64_t> requests_{0};
  mutable std::mutex mu_;
  std::vector<State> state_;  // under mu_
  int64_t opening_ = 0;       // under mu_: not yet working or gone
  int64_t working_ = 0;       // under mu_
  int64_t producers_ = 0;     // under mu_: of mux_in
  std::string last_refusal_;  // under mu_
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_POOL_H_
