// One hidden tab of a browser and the encoder's page in it: the tab's
// connection and subscriptions (the page's binding calls and its paused
// requests), the watch for its crash, and the tasks that serve it.
//
// Threads: Open and Start run on the caller's thread (EncodeWebCodecs, then
// the run loop); Failure from any thread. Three kinds of task of its own:
// the request thread waits on the tab's paused requests (and the frame
// server's wake-ups) and answers them through the frame server; the reply
// tasks send the answers without waiting for the browser's, several at
// once, since a frame's base64 takes a while; the binding reader puts the
// page's messages on `payloads` and closes it when it ends.
//
// Teardown, the destructor, in this order: the request thread, the reply
// tasks, the binding reader (so `payloads` ends),
// the tab (the browser closes it), then the tab's connection.
#ifndef ENCODER_WEBCODECS_PAGE_SESSION_H_
#define ENCODER_WEBCODECS_PAGE_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/queue.h"
#include "base/task/signal.h"
#include "encoder/webcodecs/activity.h"
#include "encoder/webcodecs/frame_server.h"
#include "encoder/webcodecs/page_script.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder::webcodecs {

inline constexpr char kBindingName[] = "sendVideoChunk";

// The frame requests ahead per slot for a browser `round_trip` away: `base`
// and more the longer the trip, at most `most` (never less than `base`).
int64_t RequestsAhead(int64_t base, int64_t most,
                      std::chrono::microseconds round_trip);

class PageSession final : public RequestReplies {
 public:
  // Creates the hidden tab on `browser`, connects to it, sets it up and
  // navigates it to the page, whose requests `server` answers from then on.
  // `member` is the browser's number in the run; `activity`, when given,
  // is touched by each of the page's requests.
  static base::Result<std::unique_ptr<PageSession>> Open(
      const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
      const std::string& browser_addr, FrameServer& server,
      base::Queue<std::string> payloads, int64_t member = 0,
      Activity* activity = nullptr);
  ~PageSession() override;
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  // Loads the page's scripts with `config` and starts the page pulling
  // frames, each slot `config.ahead` requests ahead, and more the farther
  // the browser is (see Ahead). Returns its number of encoder slots.
  base::Result<int64_t> Start(const base::Context& ctx,
                              const PageConfig& config);
  // The requests each slot keeps in flight, once started.
  int64_t Ahead() const { return ahead_; }
  // Set once the tab's renderer crashed.
  base::Error Failure() const { return tab_->Failure(); }
  // Why the tab's connection closed (a crash too); none while it is open.
  base::Error Closed() const { return tab_->Closed(); }

  void Fulfill(brpclient::fetch::FulfillRequestArgs args,
               FrameSent frame) override;
  void Fail(std::string request_id) override;
  int64_t Member() const override { return member_; }
  void Touched() override {
    if (activity_) activity_->Touch();
  }

 private:
  struct Reply {
    brpclient::fetch::FulfillRequestArgs args;
    FrameSent frame;
    bool fail = false;
  };
  static constexpr int kReplyTasks = 4;

  PageSession(std::shared_ptr<brpclient::Holder> browser, FrameServer& server,
              base::Queue<std::string> payloads);
  base::Error setUp(const base::Context& ctx, const std::string& browser_addr);
  base::Error subscribe(const base::Context& ctx);
  // Runs a set-up call, its time a sample of the round trip.
  template <typename Call>
  auto timed(Call&& call);
  void serveRequests();
  void sendReplies();

  FrameServer& server_;
  int64_t member_ = 0;
  // The shortest round trip of the set-up's calls to the browser.
  std::atomic<int64_t> round_trip_us_{INT64_MAX};
  int64_t ahead_ = 0;
  Activity* activity_ = nullptr;
  std::shared_ptr<brpclient::Holder> browser_;
  std::string target_id_;
  std::shared_ptr<brpclient::Holder> tab_;
  std::unique_ptr<brpclient::BindingCalledClient> calls_;
  std::unique_ptr<brpclient::RequestPausedClient> requests_;
  base::Queue<std::string> payloads_;
  base::Queue<Reply> replies_{256};
  base::Signal stop_requests_, stop_reading_;
  std::thread request_thread_, binding_reader_;
  std::vector<std::thread> reply_tasks_;
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_PAGE_SESSION_H_
