#include "encoder/webcodecs/page_session.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include "base/log/log.h"
#include "base/task/waitgroup.h"
#include "encoder/page/binding_reader.h"
#include "encoder/page/tab.h"

namespace encoder::webcodecs {
namespace {

// An exception's description without the stack that follows it, so that
// the error is one line.
std::string described(const brpclient::runtime::ExceptionDetails& d) {
  std::string text = d.exception && d.exception->description
                         ? *d.exception->description
                         : d.text;
  return text.substr(0, text.find('\n'));
}

// More than a request's own fields and headers take beside its body.
constexpr size_t kRequestSlack = 4096;

// A frame whose reply the browser would not take. The browser takes no
// message over about 100 MiB however it is compressed (tried: 99 MiB was
// answered, 101 MiB closed the connection, and a compressed 130 MiB was
// never answered), and a message the connection would have to compress to
// fit its frame limit is past that. Found out before sending: a refused
// message would leave the connection refusing every later one.
base::Error tooLarge(const brpclient::fetch::FulfillRequestArgs& args,
                     FrameSent frame) {
  if (frame.index < 0 || !args.rawBody) return {};
  const size_t bytes = args.rawBody->size_hint + kRequestSlack;
  if (bytes < brpclient::kMaxFrameBytes) return {};
  return base::Error::New(
      "its message of about " + std::to_string(bytes >> 20) +
      " MiB is too large: the browser takes none over " +
      std::to_string(brpclient::kMaxFrameBytes >> 20) + " MiB");
}

// One more request ahead per slot for each span of round trip: a far
// browser's slot then has asked for its next frames before it needs them,
// as long as it encodes no frame faster than this (a 1080p frame takes a
// slot about 30 ms).
constexpr std::chrono::microseconds kRequestSpan{5000};

}  // namespace

int64_t RequestsAhead(int64_t base, int64_t most,
                      std::chrono::microseconds round_trip) {
  const int64_t more = round_trip.count() / kRequestSpan.count();
  return std::max(base, std::min(base + more, most));
}

template <typename Call>
auto PageSession::timed(Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  int64_t was = round_trip_us_.load();
  while (us < was && !round_trip_us_.compare_exchange_weak(was, us)) {
  }
  return result;
}

PageSession::PageSession(std::shared_ptr<brpclient::Holder> browser,
                         FrameServer& server, base::Queue<std::string> payloads)
    : server_(server),
      browser_(std::move(browser)),
      payloads_(std::move(payloads)) {}

base::Result<std::unique_ptr<PageSession>> PageSession::Open(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, FrameServer& server,
    base::Queue<std::string> payloads, int64_t member, Activity* activity) {
  std::unique_ptr<PageSession> s(
      new PageSession(std::move(browser), server, std::move(payloads)));
  s->member_ = member;
  s->activity_ = activity;
  if (base::Error err = s->setUp(ctx, browser_addr)) return err;
  return s;
}

base::Error PageSession::setUp(const base::Context& ctx,
                               const std::string& browser_addr) {
  auto created = Bounded(ctx, [&](const base::Context& c) {
    return browser_->CreateHiddenTarget(c, "about:blank");
  });
  if (!created.ok()) return base::Wrap("create hidden tab", created.error());
  target_id_ = created->targetId;
  // Activating the tab and connecting to it go side by side: neither needs
  // the other, and each is a round trip of start-up.
  auto activated = std::async(std::launch::async, [&] {
    return timed([&] {
      return Bounded(ctx, [&](const base::Context& c) {
        return browser_->Client->Target.ActivateTarget(c, {target_id_});
      });
    });
  });
  auto tab = connectToTab(ctx, *browser_, browser_addr, target_id_);
  if (base::Error err = activated.get()) {
    base::log::Warningf("webm encoder: failed to activate target: %v", err);
  }
  if (!tab.ok() && browser_addr.empty()) {
    return base::Wrap("connect BRP to hidden tab", tab.error());
  }
  if (!tab.ok()) {
    // A pooled service may pass the browser's own socket alone: the tab is
    // then reached over it, its messages marked with a session.
    auto attached = Bounded(ctx, [&](const base::Context& c) {
      return browser_->AttachToTarget(c, target_id_);
    });
    if (!attached.ok()) {
      return base::Error::New(
          "connect BRP to hidden tab: " + tab.error().text() +
          "; over the browser's connection: " + attached.error().text());
    }
    tab = std::move(attached);
  }
  tab_ = std::move(tab).value();
  if (base::Error err = subscribe(ctx)) return err;
  auto nav = Bounded(ctx, [&](const base::Context& c) {
    return tab_->Client->Page.Navigate(c, {kPageURL});
  });
  if (!nav.ok()) return base::Wrap("open encoder page", nav.error());
  if (nav->errorText && !nav->errorText->empty()) {
    return base::Error::New("open encoder page: " + *nav->errorText);
  }
  return {};
}

// The tab's domains and subscriptions, and the tasks that serve them.
base::Error PageSession::subscribe(const base::Context& ctx) {
  brpclient::ProtocolClient& client = *tab_->Client;
  // Not bound to the run's context: after an interrupt the page still
  // finishes, and its last chunks and frame requests must arrive. They end
  // with the teardown or with the tab's connection.
  auto calls = client.Runtime.BindingCalled(base::Context::Background());
  if (!calls.ok()) {
    return base::Wrap("subscribe to BindingCalled", calls.error());
  }
  calls_ = std::move(calls).value();
  auto requests = client.Fetch.RequestPaused(base::Context::Background());
  if (!requests.ok()) {
    return base::Wrap("subscribe to RequestPaused", requests.error());
  }
  requests_ = std::move(requests).value();
  // A crashed page never answers what it was sent: the browser's word of
  // the crash fails the tab's calls at once instead.
  tab_->FailOn(kTabCrashedEvent, TabCrashedError());
  // Fetch intercepts every request of the tab, so that none but the page's
  // own is answered. The four go side by side: each is a round trip, which
  // a far browser makes long.
  struct Step {
    const char* what;
    std::function<base::Error(const base::Context&)> call;
  };
  const Step steps[] = {
      {"enable Runtime on hidden tab",
       [&](const base::Context& c) { return client.Runtime.Enable(c); }},
      {"add runtime binding",
       [&](const base::Context& c) {
         return client.Runtime.AddBinding(c, {kBindingName});
       }},
      {"enable Fetch on hidden tab",
       [&](const base::Context& c) {
         return client.Fetch.Enable(c, {{{"*"}}});
       }},
      {"enable Inspector on hidden tab",
       [&](const base::Context& c) { return client.Inspector.Enable(c); }},
  };
  std::vector<std::future<base::Error>> done;
  for (const Step& step : steps) {
    done.push_back(std::async(std::launch::async, [&] {
      return timed([&] { return Bounded(ctx, step.call); });
    }));
  }
  base::Error first;
  for (size_t i = 0; i < done.size(); ++i) {
    base::Error err = done[i].get();
    if (err && !first) first = base::Wrap(steps[i].what, err);
  }
  if (first) return first;
  request_thread_ = std::thread([this] { serveRequests(); });
  for (int i = 0; i < kReplyTasks; ++i) {
    reply_tasks_.emplace_back([this] { sendReplies(); });
  }
  binding_reader_ = std::thread([this] {
    base::WaitGroup wg;
    wg.Add();
    readBindingEvents(wg, payloads_, *calls_, kBindingName, stop_reading_);
  });
  return {};
}

base::Result<int64_t> PageSession::Start(const base::Context& ctx,
                                         const PageConfig& config) {
  // One call: the scripts, the page's checks and its start, awaited.
  PageConfig c = config;
  c.ahead = RequestsAhead(config.ahead, config.most_ahead,
                          std::chrono::microseconds(round_trip_us_.load()));
  brpclient::runtime::EvaluateArgs eval;
  eval.expression = RenderPageScript(c);
  eval.returnByValue = true;
  eval.awaitPromise = true;
  auto reply = Bounded(ctx, [&](const base::Context& c) {
    return tab_->Client->Runtime.Evaluate(c, eval);
  });
  if (!reply.ok()) return base::Wrap("start video encoder", reply.error());
  if (reply->exceptionDetails) {
    return base::Error::New(described(*reply->exceptionDetails));
  }
  const int64_t slots =
      reply->result.value ? std::atoll(reply->result.value->c_str()) : 0;
  if (slots <= 0) {
    return base::Error::New("page script did not start its encoders");
  }
  ahead_ = c.ahead;
  return slots;
}

void PageSession::serveRequests() {
  for (;;) {
    base::Signal wake = server_.Wakeup();
    base::Watch stop_wakes = stop_requests_.OnClose([wake] { wake.Close(); });
    if (stop_requests_.Closed()) return;
    server_.RetryParked();
    if (!requests_->WaitReady(wake)) continue;
    auto ev = requests_->Recv();
    if (!ev.ok()) return;
    server_.Handle(*this, *ev);
  }
}

void PageSession::Fulfill(brpclient::fetch::FulfillRequestArgs args,
                          FrameSent frame) {
  replies_.Put({std::move(args), frame});
}

void PageSession::Fail(std::string request_id) {
  Reply r;
  r.args.requestId = std::move(request_id);
  r.fail = true;
  replies_.Put(std::move(r));
}

// The replies are sent without waiting for the browser's word on them: a
// far browser's round trip would otherwise cap the frames a reply task
// serves (four tasks at 100 ms took at most 40 a second). What the page
// gets, the page tells; a lost connection ends the tab, which the watch
// tells. Several tasks, since a frame's base64 takes a while.
void PageSession::sendReplies() {
  brpclient::FetchClient& fetch = tab_->Client->Fetch;
  while (std::optional<Reply> r = replies_.Take()) {
    if (r->fail) {
      (void)fetch.PostFailRequest({r->args.requestId, "BlockedByClient"});
      continue;
    }
    // One too large is the frame's: the input ends before it.
    std::optional<brpclient::fetch::FulfillRequestArgs> end;
    if (base::Error err = tooLarge(r->args, r->frame)) {
      end = server_.FrameNotSent(r->args.requestId, r->frame, err);
    }
    (void)fetch.PostFulfillRequest(end ? *end : r->args);
  }
}

PageSession::~PageSession() {
  stop_requests_.Close();
  if (request_thread_.joinable()) request_thread_.join();
  replies_.Close();
  for (std::thread& t : reply_tasks_) t.join();
  stop_reading_.Close();
  if (binding_reader_.joinable()) {
    binding_reader_.join();
  } else {
    payloads_.Close();  // set-up failed before the reader started
  }
  if (!target_id_.empty()) closeTab(*browser_, target_id_, tab_);
}

}  // namespace encoder::webcodecs
