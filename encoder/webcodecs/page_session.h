// One hidden tab of a browser and the encoder's page in it: the tab's
// connection and subscriptions (the page's binding calls and its paused
// requests), the watch for its crash, and the tasks that serve it.
//
// Threads: Open and Start run on the caller's thread (EncodeWebCodecs, then
// the run loop); Failure from any thread. Three kinds of task of its own:
// the request thread waits on the tab's paused requests (and the frame
// server's wake-ups) and answers them through the frame server; the reply
// tasks send the answers, several at once, since each waits for the
// browser; the binding reader puts the page's messages on `payloads` and
// closes it when it ends.
//
// Teardown, the destructor, in this order: the request thread, the reply
// tasks (their calls cut short), the binding reader (so `payloads` ends),
// the tab (the browser closes it), then the tab's connection.
#ifndef ENCODER_WEBCODECS_PAGE_SESSION_H_
#define ENCODER_WEBCODECS_PAGE_SESSION_H_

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
  // frames. Returns its number of encoder slots.
  base::Result<int64_t> Start(const base::Context& ctx,
                              const PageConfig& config);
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
  void serveRequests();
  void sendReplies();

  FrameServer& server_;
  int64_t member_ = 0;
  Activity* activity_ = nullptr;
  std::shared_ptr<brpclient::Holder> browser_;
  std::string target_id_;
  std::shared_ptr<brpclient::Holder> tab_;
  std::unique_ptr<brpclient::BindingCalledClient> calls_;
  std::unique_ptr<brpclient::RequestPausedClient> requests_;
  base::Queue<std::string> payloads_;
  base::Queue<Reply> replies_{256};
  // The replies' calls end with it: at the teardown, a reply to a browser
  // that no longer answers is not waited for.
  base::Context replies_ctx_ = base::Context::Background();
  base::CancelFunc cancel_replies_;
  base::Signal stop_requests_, stop_reading_;
  std::thread request_thread_, binding_reader_;
  std::vector<std::thread> reply_tasks_;
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_PAGE_SESSION_H_
