// One browser of the run: its connection (the run's own for a lone
// browser, or one dialed here for a browser of a pool), the page session
// on its hidden tab, the task that hands the page's messages on to the
// muxing task marked with the browser's number, and the watch on its page.
//
// Threads: Open, Start and Watch run on one thread at a time (the run loop
// for a lone browser, the browser's joining task in a pool); the
// forwarding task is its own. The owner closes `stop` before it destroys
// the member, so that a forward waiting on a muxing task that has ended
// gives up.
//
// Teardown, End (or the destructor): the watch, the page session (its tab;
// its binding reader ends the page's messages, and with them the forwarding
// task), the forwarding task, then a connection of its own. The member's
// number and address outlive it, for what is said of it later.
#ifndef ENCODER_WEBCODECS_MEMBER_H_
#define ENCODER_WEBCODECS_MEMBER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/queue.h"
#include "base/task/signal.h"
#include "encoder/webcodecs/activity.h"
#include "encoder/webcodecs/frame_server.h"
#include "encoder/webcodecs/mux_task.h"
#include "encoder/webcodecs/page_script.h"
#include "encoder/webcodecs/page_session.h"
#include "encoder/webcodecs/quiet_watch.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder::webcodecs {

// An address as messages show it: scheme, host and port, without what
// may be a secret (a user, a token in the query, a session in the path).
std::string ShownAddress(const std::string& addr);

class Member {
 public:
  // `browser`: the run's connection to `addr`; null: Open dials one.
  Member(int64_t id, std::string addr,
         std::shared_ptr<brpclient::Holder> browser);
  ~Member();
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  int64_t id() const { return id_; }
  const std::string& shown() const { return shown_; }

  // Connects when needed, sets the tab up, and starts forwarding the
  // page's messages to `mux_in` until they end or `stop` closes; then
  // `ended` runs on the forwarding task.
  base::Error Open(const base::Context& ctx, FrameServer& server,
                   base::Queue<Payload> mux_in, base::Signal stop,
                   std::function<void()> ended);
  // Starts the page; its number of encoder slots.
  base::Result<int64_t> Start(const base::Context& ctx,
                              const PageConfig& config);
  // The frame requests its slots keep in flight, once started.
  int64_t Requests() const;
  // Watches the page from now on (see QuietWatch); `activity` null: the
  // browser's own.
  void Watch(Activity* activity, std::function<bool()> excused,
             QuietWatch::Report report, base::Context ctx);
  // Set once the tab's renderer crashed.
  base::Error Failure() const;
  // Tears the member down; again does nothing. Never on its own
  // forwarding task.
  void End();
  // Why the page's messages ended, when the run did not end them: "the
  // page is gone: tab crashed", or "the connection closed: " and the
  // connection's closing error, which tells the cause (an end of the
  // browser's pipe or socket, a message past the incoming limit).
  base::Error Gone() const;

 private:
  const int64_t id_;
  const std::string addr_, shown_;
  std::shared_ptr<brpclient::Holder> browser_;
  bool own_browser_ = false;
  Activity activity_;
  base::Queue<std::string> payloads_;
  std::unique_ptr<PageSession> session_;
  std::unique_ptr<QuietWatch> watch_;
  std::thread forwarder_;
  bool ended_ = false;
  int64_t requests_ = 0;
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_MEMBER_H_
