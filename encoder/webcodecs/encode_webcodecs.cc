#include "encoder/webcodecs/encode_webcodecs.h"

#include <optional>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/task/defer.h"
#include "base/task/waitgroup.h"
#include "encoder/webcodecs/messages.h"
#include "encoder/webcodecs/page_script.h"
#include "encoder/page/base64.h"
#include "encoder/page/binding_reader.h"
#include "encoder/page/frame_call.h"
#include "encoder/page/pageaddr.h"
#include "encoder/page/tab.h"
#include "encoder/webm/muxer.h"

namespace encoder::webcodecs {
namespace {

constexpr std::string_view kPageHTML =
    "<!DOCTYPE html><meta charset=\"utf-8\"><title>oxl-encoder</title>";

// The tab as the set-up leaves it; destroying it stops answering requests,
// closes the tab and then the tab's connection.
struct WebCodecsTab {
  std::shared_ptr<brpclient::Holder> browser;
  std::string target_id;
  std::shared_ptr<brpclient::Holder> tab;
  std::unique_ptr<brpclient::BindingCalledClient> calls;
  std::unique_ptr<brpclient::RequestPausedClient> requests;
  base::Signal stop_serving;
  std::thread server;

  ~WebCodecsTab() {
    stop_serving.Close();
    if (server.joinable()) server.join();
    closeTab(*browser, target_id, tab);
  }
};

// Answers the page's address with the page and fails every other request,
// until `stop` closes or the subscription ends.
void serveRequests(base::Context ctx, std::shared_ptr<brpclient::Holder> tab,
                   brpclient::RequestPausedClient& requests,
                   base::Signal stop) {
  std::string body;
  AppendBase64(body, reinterpret_cast<const uint8_t*>(kPageHTML.data()),
               kPageHTML.size());
  for (;;) {
    if (!requests.WaitReady(stop)) return;
    auto ev = requests.Recv();
    if (!ev.ok()) return;
    if (ev->url == kPageURL && ev->method == "GET") {
      brpclient::fetch::FulfillRequestArgs args;
      args.requestId = ev->requestId;
      args.responseCode = 200;
      args.responseHeaders = {{"Content-Type", "text/html; charset=utf-8"}};
      args.body = body;
      (void)Bounded(ctx, [&](const base::Context& c) {
        return tab->Client->Fetch.FulfillRequest(c, args);
      });
    } else {
      (void)Bounded(ctx, [&](const base::Context& c) {
        return tab->Client->Fetch.FailRequest(
            c, {ev->requestId, "BlockedByClient"});
      });
    }
  }
}

// Live output: the muxer's bytes go to the run's output writer.
class QueueOutput final : public webm::Output {
 public:
  QueueOutput(base::Queue<Chunk> chunks, base::Signal stop)
      : chunks_(std::move(chunks)), stop_(std::move(stop)) {}
  base::Error Write(std::string_view bytes) override {
    if (!chunks_.Put(Chunk(bytes), stop_)) {
      return base::Error::New("output stopped");
    }
    return {};
  }
  bool Seekable() const override { return false; }
  base::Error WriteAt(int64_t, std::string_view) override {
    return base::Error::New("output is not seekable");
  }

 private:
  base::Queue<Chunk> chunks_;
  base::Signal stop_;
};

// What the muxing task found, read by the loop once `muxed` has closed.
struct MuxResult {
  bool done = false;  // the page's last message came and the stream is whole
  int64_t accepted = 0, skipped = 0;
  int64_t in_video = 0;
};

// Takes the page's messages and muxes the chunks; ends after the last
// message, on an error, on `stop` or at the end of `payloads`. Closes
// `failed` when the page or the muxer failed, then `muxed`, then `chunks`.
void muxChunks(base::WaitGroup wg, base::Queue<std::string> payloads,
               base::Signal stop, base::Signal failed, base::Signal muxed,
               MuxResult* result, WebCodecsOptions options,
               base::Queue<Chunk> chunks) {
  base::Defer done([&] {
    muxed.Close();
    chunks.Close();
    wg.Done();
  });
  webm::FdOutput file(options.output_fd);
  QueueOutput live(chunks, stop);
  webm::Output& out = file.Seekable() ? static_cast<webm::Output&>(file) : live;
  std::optional<webm::Muxer> mux;
  int64_t last_us = -1;
  auto give_up = [&](const base::Error& err) {
    // Stopped by the teardown: the run is over and the reason is known.
    if (!stop.Closed()) base::log::Errorf("webm encoder: %v", err);
    failed.Close();
  };
  for (;;) {
    std::optional<std::string> payload = payloads.Take(stop);
    if (!payload) {
      // The page is gone (its tab crashed or its connection closed) before
      // its last message: the frames muxed so far still make a whole
      // stream, without the open cluster they would be lost.
      if (mux && last_us >= 0 && !stop.Closed()) {
        (void)mux->Finish(last_us + FrameTimeUs(1, options.rate));
      }
      return;
    }
    PageMessage m;
    if (!decodePageMessage(*payload, m)) {
      return give_up(base::Error::New("unreadable message from the page"));
    }
    switch (m.kind) {
      case PageMessage::Kind::kStart: {
        const double ns = 1e9 * static_cast<double>(options.rate.den) /
                          static_cast<double>(options.rate.num);
        mux.emplace(out, webm::TrackInfo{m.width, m.height,
                                         static_cast<int64_t>(ns + 0.5)});
        break;
      }
      case PageMessage::Kind::kChunk:
        if (!mux) return give_up(base::Error::New("chunk before the start"));
        if (base::Error err = mux->AddFrame({m.timestamp_us, m.key, m.data})) {
          return give_up(base::Wrap("mux", err));
        }
        last_us = m.timestamp_us;
        break;
      case PageMessage::Kind::kSkip:
        base::log::Warningf(
            "webm encoder: frame %d skipped, the page could not decode it: %s",
            m.index, m.text);
        break;
      case PageMessage::Kind::kError:
        return give_up(base::Error::New("video encoder: " + m.text));
      case PageMessage::Kind::kDone: {
        const int64_t end_us =
            FrameTimeUs(m.accepted + m.skipped, options.rate);
        if (mux) {
          if (base::Error err = mux->Finish(end_us)) {
            return give_up(base::Wrap("mux", err));
          }
          result->in_video = mux->frames();
        }
        result->accepted = m.accepted;
        result->skipped = m.skipped;
        result->done = true;
        return;
      }
    }
  }
}

// An exception's description without the stack that follows it, so that
// the error is one line.
std::string described(const brpclient::runtime::ExceptionDetails& d) {
  std::string text = d.exception && d.exception->description
                         ? *d.exception->description
                         : d.text;
  return text.substr(0, text.find('\n'));
}

// Renders and evaluates the page script, then starts the page's encoder;
// returns the controller object's id.
base::Result<std::string> startPage(const base::Context& ctx,
                                    brpclient::Holder& tab,
                                    const PageConfig& config) {
  brpclient::runtime::EvaluateArgs eval;
  eval.expression = RenderPageScript(config);
  eval.returnByValue = false;
  auto reply = tab.Client->Runtime.Evaluate(ctx, eval);
  if (!reply.ok()) return base::Wrap("evaluate page script", reply.error());

  if (reply->exceptionDetails) {
    return base::Error::New("page script exception: " +
                            described(*reply->exceptionDetails));
  }
  if (!reply->result.objectId) {
    return base::Error::New("page script did not return controller object");
  }
  brpclient::runtime::CallFunctionOnArgs init;
  init.functionDeclaration = kInitFunction;
  init.objectId = *reply->result.objectId;
  init.awaitPromise = true;
  auto started = tab.Client->Runtime.CallFunctionOn(ctx, init);
  if (!started.ok()) return base::Wrap("start video encoder", started.error());
  if (started->exceptionDetails) {
    (void)tab.Client->Runtime.ReleaseObject(ctx, {*init.objectId});
    return base::Error::New(described(*started->exceptionDetails));
  }
  return *init.objectId;
}

void runWebCodecsEncoder(base::Context ctx, std::unique_ptr<WebCodecsTab> t,
                     base::Queue<FrameRecord> frames, WebCodecsOptions options,
                     base::Queue<Chunk> chunks, base::Signal complete) {
  base::Signal stop, failed, muxed;
  base::WaitGroup wg;
  std::thread reader, muxer;
  std::string controller;
  base::Defer teardown([&] {
    stop.Close();
    wg.Wait();
    if (reader.joinable()) reader.join();
    if (muxer.joinable()) muxer.join();
    if (!controller.empty() && !t->tab->Failure()) {
      auto [release_ctx, cancel] =
          base::WithTimeout(base::Context::Background(), kTeardownStepTimeout);
      (void)t->tab->Client->Runtime.ReleaseObject(release_ctx, {controller});
      cancel();
    }
    t.reset();
  });

  base::Queue<std::string> payloads(kPayloadQueueCapacity);
  MuxResult result;
  wg.Add();
  reader = std::thread(readBindingEvents, wg, payloads, std::ref(*t->calls),
                       std::string(kBindingName), stop);
  wg.Add();
  muxer = std::thread(muxChunks, wg, payloads, stop, failed, muxed, &result,
                      options, chunks);

  // Feeding ends with the frames, the run's context, or a failure that the
  // muxing task has reported.
  base::Signal halt;
  base::Watch halt_on_ctx = ctx.Done().OnClose([halt] { halt.Close(); });
  base::Watch halt_on_failure = failed.OnClose([halt] { halt.Close(); });
  int64_t sent = 0;
  bool fed_all = false;
  for (;;) {
    std::optional<FrameRecord> frame = frames.Take(halt);
    if (!frame) {
      fed_all = !halt.Closed();
      break;
    }
    if (controller.empty()) {
      PageConfig config;
      config.binding = kBindingName;
      config.width = static_cast<int64_t>(frame->metadata.deviceWidth);
      config.height = static_cast<int64_t>(frame->metadata.deviceHeight);
      config.bitrate = options.bitrate;
      config.rate = options.rate;
      auto id = Bounded(ctx, [&](const base::Context& c) {
        return startPage(c, *t->tab, config);
      });
      if (!id.ok()) {
        base::log::Errorf("webm encoder: failed to start the video encoder: %v",
                          id.error());
        break;
      }
      controller = std::move(id).value();
    }
    auto reply = sendFrame(ctx, *t->tab, kAddFrameFunction, controller,
                           *std::move(frame));
    if (!reply.ok()) {
      if (!ctx.Done().Closed()) {
        base::log::Warningf("webm encoder: failed to send frame: %v",
                            reply.error());
      }
      break;
    }
    if (reply->exceptionDetails) {
      // The page reports its own failures on the binding; this is another.
      if (!failed.WaitFor(kTeardownStepTimeout)) {
        base::log::Errorf("webm encoder: the page refused a frame: %s",
                          described(*reply->exceptionDetails));
      }
      break;
    }
    ++sent;
  }

  if (controller.empty()) {
    if (fed_all) complete.Close();  // no frames: an empty stream
    return;
  }
  // A crashed page has nothing left to finish, and its last chunks never
  // come: what was muxed so far stays a valid prefix.
  if (t->tab->Failure()) {
    (void)muxed.WaitFor(kTeardownStepTimeout);
    return;
  }
  // Finished also after an interrupt, so that what was encoded is muxed
  // into a whole file; not after a failure, which the page has reported.
  if (!failed.Closed()) {
    auto [finish_ctx, release] =
        base::WithTimeout(base::Context::Background(), kFinishTimeout);
    brpclient::runtime::CallFunctionOnArgs finish;
    finish.functionDeclaration = kFinishFunction;
    finish.objectId = controller;
    finish.awaitPromise = true;
    auto finished = t->tab->Client->Runtime.CallFunctionOn(finish_ctx, finish);
    release();
    if (!finished.ok()) {
      base::log::Warningf("webm encoder: failed to call finish(): %v",
                          finished.error());
    }
  }
  if (!muxed.WaitFor(kTeardownStepTimeout)) {
    base::log::Warningf("webm encoder: timeout waiting for final chunks");
    return;
  }
  if (!fed_all || !result.done) return;
  const int64_t fed_accepted = sent - result.skipped;
  if (result.accepted + result.skipped != sent ||
      result.in_video != fed_accepted) {
    base::log::Errorf(
        "webm encoder: %d frames fed and accepted, %d in the video",
        fed_accepted, result.in_video);
    return;
  }
  complete.Close();
}

}  // namespace

base::Result<WebMEncoding> EncodeWebCodecs(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, base::Queue<FrameRecord> frames,
    const WebCodecsOptions& options) {
  auto created = Bounded(ctx, [&](const base::Context& c) {
    return browser->CreateHiddenTarget(c, "about:blank");
  });
  if (!created.ok()) return base::Wrap("create hidden tab", created.error());
  auto t = std::make_unique<WebCodecsTab>();
  t->browser = browser;
  t->target_id = created->targetId;

  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return browser->Client->Target.ActivateTarget(c, {t->target_id});
      })) {
    base::log::Warningf("webm encoder: failed to activate target: %v", err);
  }
  auto tab = NewHolderForPage(ctx, browser_addr, t->target_id);
  if (!tab.ok()) return base::Wrap("connect BRP to hidden tab", tab.error());
  t->tab = std::move(tab).value();
  brpclient::ProtocolClient& client = *t->tab->Client;

  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return client.Runtime.Enable(c);
      })) {
    return base::Wrap("enable Runtime on hidden tab", err);
  }
  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return client.Runtime.AddBinding(c, {kBindingName});
      })) {
    return base::Wrap("add runtime binding", err);
  }
  // Not bound to the run's context: after an interrupt the page still
  // finishes, and its last chunks must arrive. The reader ends on the
  // teardown's stop signal or with the tab's connection.
  auto calls = client.Runtime.BindingCalled(base::Context::Background());
  if (!calls.ok())
    return base::Wrap("subscribe to BindingCalled", calls.error());
  t->calls = std::move(calls).value();
  auto requests = client.Fetch.RequestPaused(ctx);
  if (!requests.ok()) {
    return base::Wrap("subscribe to RequestPaused", requests.error());
  }
  t->requests = std::move(requests).value();
  // Every request of the tab pauses, so that none but the page's own is
  // answered.
  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return client.Fetch.Enable(c, {{{"*"}}});
      })) {
    return base::Wrap("enable Fetch on hidden tab", err);
  }
  // A crashed page never answers what it was sent: the browser's word of
  // the crash fails the tab's calls at once instead.
  t->tab->FailOn(kTabCrashedEvent, TabCrashedError());
  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return client.Inspector.Enable(c);
      })) {
    return base::Wrap("enable Inspector on hidden tab", err);
  }
  t->server = std::thread(serveRequests, ctx, t->tab, std::ref(*t->requests),
                          t->stop_serving);
  auto nav = Bounded(ctx, [&](const base::Context& c) {
    return client.Page.Navigate(c, {kPageURL});
  });
  if (!nav.ok()) return base::Wrap("open encoder page", nav.error());
  if (nav->errorText && !nav->errorText->empty()) {
    return base::Error::New("open encoder page: " + *nav->errorText);
  }

  WebMEncoding enc;
  enc.engine =
      std::thread(runWebCodecsEncoder, ctx, std::move(t), std::move(frames),
                  options, enc.chunks, enc.complete);
  return enc;
}

}  // namespace encoder::webcodecs
