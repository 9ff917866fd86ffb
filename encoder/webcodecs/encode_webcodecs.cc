#include "encoder/webcodecs/encode_webcodecs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/task/defer.h"
#include "base/task/waitgroup.h"
#include "encoder/input/read_ahead.h"
#include "encoder/page/base64.h"
#include "encoder/page/binding_reader.h"
#include "encoder/page/output_spool.h"
#include "encoder/page/pageaddr.h"
#include "encoder/page/tab.h"
#include "encoder/webcodecs/frame_store.h"
#include "encoder/webcodecs/messages.h"
#include "encoder/webcodecs/page_script.h"
#include "encoder/webcodecs/png_alpha.h"
#include "encoder/webm/segment_order.h"

namespace encoder::webcodecs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPageHTML =
    "<!DOCTYPE html><meta charset=\"utf-8\"><title>oxl-encoder</title>";

// A frame as a response body: its base64 encoded once, straight into the
// outgoing message. Holds the image until the reply has been sent.
brpclient::RawJSONWriter base64Body(const ByteView& image) {
  brpclient::RawJSONWriter w;
  w.size_hint = Base64EncodedLen(image.size()) + 2;
  w.write = [image](std::string& out) {
    out.push_back('"');
    AppendBase64(out, image.data(), image.size());
    out.push_back('"');
  };
  return w;
}

// Frame requests each encoder keeps in flight.
constexpr int64_t kRequestsAhead = 3;

// The alpha stream's share of OXL_BITRATE in a transparent run, the colour
// stream taking the rest. At equal quantizers a soft alpha needs about 1 %
// of the bytes, a hard-edged shape about 10 % and an alpha as detailed as
// the colour about 36 %; at 15 % the colour loses about 0.15 dB against
// the whole rate and the two streams keep to it (README, Transparency).
constexpr double kAlphaBitrateShare = 0.15;

// What the page did last, for the watch on a page that stopped.
class Activity {
 public:
  void Touch() { at_.store(Clock::now().time_since_epoch().count()); }
  Clock::duration Quiet() const {
    return Clock::now() - Clock::time_point(Clock::duration(at_.load()));
  }

 private:
  std::atomic<Clock::rep> at_{Clock::now().time_since_epoch().count()};
};

// Answers the tab's paused requests: the page's own address with the page,
// a frame address with the frame from the store (or 204 past its segment's
// end), anything else with a failure. A request that cannot be answered
// yet, because its frame has not been read or because encoded output waits
// for a slow reader, is parked until Poke says something changed.
class FrameServer {
 public:
  FrameServer(FrameStore& store, OutputSpool& spool, bool live,
              Activity& activity)
      : store_(store), spool_(spool), live_(live), activity_(activity) {}

  void Serve(base::Context ctx, std::shared_ptr<brpclient::Holder> tab,
             brpclient::RequestPausedClient& requests, base::Signal stop) {
    AppendBase64(page_body_, reinterpret_cast<const uint8_t*>(kPageHTML.data()),
                 kPageHTML.size());
    // Replies go out from a few tasks at once: each waits for the browser's
    // answer, and one at a time would leave the page waiting for frames.
    base::Queue<brpclient::fetch::FulfillRequestArgs> replies(kReplyTasks);
    std::vector<std::thread> senders;
    for (int i = 0; i < kReplyTasks; ++i) {
      senders.emplace_back([&, replies] {
        while (auto r = replies.Take()) fulfill(ctx, *tab, *r);
      });
    }
    replies_ = &replies;
    base::Defer join_senders([&] {
      replies.Close();
      for (std::thread& t : senders) t.join();
      replies_ = nullptr;
    });
    for (;;) {
      base::Signal wake;
      {
        std::lock_guard lock(mu_);
        wake_ = wake;
      }
      base::Watch stop_wakes = stop.OnClose([wake] { wake.Close(); });
      if (stop.Closed()) return;
      retryParked();
      if (!requests.WaitReady(wake)) continue;
      auto ev = requests.Recv();
      if (!ev.ok()) return;
      handle(ctx, *tab, *ev);
    }
  }

  // Something a parked request may wait for has changed.
  void Poke() {
    std::lock_guard lock(mu_);
    wake_.Close();
  }

  // Frames are not handed out while too much video waits for a slow
  // reader; the page then waits too, through no fault of its own.
  bool HeldBack() const {
    return live_ && spool_.Waiting() > kOutputWaitingLimit;
  }

 private:
  struct Parked {
    std::string id;
    int64_t segment = 0, n = 0;
  };
  static constexpr int kReplyTasks = 4;

  void handle(const base::Context& ctx, brpclient::Holder& tab,
              const brpclient::fetch::RequestPausedReply& ev) {
    const std::string_view url = ev.url;
    const std::string_view frames = kFrameURL;
    if (ev.method == "GET" && url == kPageURL) {
      brpclient::fetch::FulfillRequestArgs args;
      args.requestId = ev.requestId;
      args.responseHeaders = {{"Content-Type", "text/html; charset=utf-8"}};
      args.body = page_body_;
      fulfill(ctx, tab, args);
      return;
    }
    Parked p{ev.requestId};
    if (ev.method == "GET" && url.substr(0, frames.size()) == frames &&
        parseFrame(url.substr(frames.size()), p)) {
      activity_.Touch();
      if (!answer(p)) parked_.push_back(std::move(p));
      return;
    }
    (void)Bounded(ctx, [&](const base::Context& c) {
      return tab.Client->Fetch.FailRequest(c,
                                           {ev.requestId, "BlockedByClient"});
    });
  }

  // "<segment>/<n>", both plain decimal numbers.
  static bool parseFrame(std::string_view rest, Parked& p) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    auto number = [](std::string_view s, int64_t& out) {
      if (s.empty() || s.size() > 12) return false;
      out = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
      }
      return true;
    };
    return number(rest.substr(0, slash), p.segment) &&
           number(rest.substr(slash + 1), p.n);
  }

  void retryParked() {
    std::vector<Parked> still;
    for (Parked& p : parked_) {
      if (!answer(p)) still.push_back(std::move(p));
    }
    parked_ = std::move(still);
  }

  // False: not answerable yet.
  bool answer(const Parked& p) {
    if (HeldBack()) return false;
    FrameStore::Answer a = store_.Take(p.segment, p.n);
    brpclient::fetch::FulfillRequestArgs args;
    args.requestId = p.id;
    switch (a.kind) {
      case FrameStore::Answer::kWait:
        return false;
      case FrameStore::Answer::kEnd:
        args.responseCode = 204;
        break;
      case FrameStore::Answer::kGone:
        args.responseCode = 404;
        break;
      case FrameStore::Answer::kFrame:
        args.responseHeaders = {
            {"Content-Type", "image/png"},
            {"Cache-Control", "no-store"},
            {"X-Frame-Index", std::to_string(a.index)},
            {"X-Frame-Time", std::to_string(a.time_us)},
        };
        args.rawBody = base64Body(a.frame.data);
        break;
    }
    replies_->Put(std::move(args));
    return true;
  }

  static void fulfill(const base::Context& ctx, brpclient::Holder& tab,
                      const brpclient::fetch::FulfillRequestArgs& args) {
    (void)Bounded(ctx, [&](const base::Context& c) {
      return tab.Client->Fetch.FulfillRequest(c, args);
    });
  }

  FrameStore& store_;
  OutputSpool& spool_;
  const bool live_;
  Activity& activity_;
  std::string page_body_;
  std::vector<Parked> parked_;  // the serving thread's own
  base::Queue<brpclient::fetch::FulfillRequestArgs>* replies_ = nullptr;
  std::mutex mu_;
  base::Signal wake_;
};

// Live output: the muxer's bytes go to the run's output writer.
class SpoolOutput final : public webm::Output {
 public:
  explicit SpoolOutput(OutputSpool& spool) : spool_(spool) {}
  base::Error Write(std::string_view bytes) override {
    spool_.Put(Chunk(bytes));
    return {};
  }
  bool Seekable() const override { return false; }
  base::Error WriteAt(int64_t, std::string_view) override {
    return base::Error::New("output is not seekable");
  }

 private:
  OutputSpool& spool_;
};

// A file the muxer writes itself: its bytes counted for the status line.
// Rewrites of the head and sizes change no count.
class CountedOutput final : public webm::Output {
 public:
  CountedOutput(webm::Output& out, std::atomic<int64_t>& bytes)
      : out_(out), bytes_(bytes) {}
  base::Error Write(std::string_view data) override {
    base::Error err = out_.Write(data);
    if (!err) {
      bytes_.fetch_add(static_cast<int64_t>(data.size()),
                       std::memory_order_relaxed);
    }
    return err;
  }
  bool Seekable() const override { return out_.Seekable(); }
  base::Error WriteAt(int64_t pos, std::string_view data) override {
    return out_.WriteAt(pos, data);
  }

 private:
  webm::Output& out_;
  std::atomic<int64_t>& bytes_;
};

// Everything the set-up makes and the loop owns; destroying it stops the
// server, closes the tab and then the tab's connection, and last lets the
// spool hand its remaining chunks to the writer.
struct Engine {
  WebCodecsOptions options;
  std::unique_ptr<OutputSpool> spool;
  FrameStore store;
  Activity activity;
  bool live = true;
  FrameServer server;
  std::shared_ptr<brpclient::Holder> browser;
  std::string target_id;
  std::shared_ptr<brpclient::Holder> tab;
  std::unique_ptr<brpclient::BindingCalledClient> calls;
  std::unique_ptr<brpclient::RequestPausedClient> requests;
  base::Signal stop_serving;
  std::thread serving;
  std::shared_ptr<VideoProgress> progress;
  // The run encodes alpha: set from the first frame before the page starts,
  // read by the muxing task once chunks come.
  std::atomic<bool> alpha{false};

  Engine(const WebCodecsOptions& o, base::Queue<Chunk> chunks,
         base::Signal writer_done, bool is_live,
         std::shared_ptr<VideoProgress> video)
      : options(o),
        spool(std::make_unique<OutputSpool>(std::move(chunks),
                                            std::move(writer_done))),
        store(FrameClock{o.rate}),
        live(is_live),
        server(store, *spool, is_live, activity),
        progress(std::move(video)) {
    spool->OnTaken([this] { server.Poke(); });
  }
  ~Engine() {
    stop_serving.Close();
    if (serving.joinable()) serving.join();
    if (browser) closeTab(*browser, target_id, tab);
    spool->Close();
    spool.reset();
  }
};

// What the muxing task found, read by the loop once `muxed` has closed.
struct MuxResult {
  bool done = false;  // the page's last message came and the stream is whole
  int64_t accepted = 0, skipped = 0;
  int64_t in_video = 0;
};

// Takes the page's messages and writes the segments, in order; ends after
// the last message, on an error, on `stop` or at the end of `payloads`.
// Every way out but a muxer's own failure finishes the stream with what was
// written, so that a seekable file keeps its index. Closes `failed` when
// the page or the muxer failed, then `muxed`.
void muxChunks(base::WaitGroup wg, base::Queue<std::string> payloads,
               base::Signal stop, base::Signal failed, base::Signal muxed,
               MuxResult* result, Engine* e) {
  base::Defer done([&] {
    muxed.Close();
    wg.Done();
  });
  webm::FdOutput fd_output(e->options.output_fd);
  VideoProgress& progress = *e->progress;
  if (!e->live) {
    progress.frames = 0;
    progress.bytes = 0;
  }
  CountedOutput file(fd_output, progress.bytes);
  SpoolOutput live(*e->spool);
  webm::Output& out = e->live ? static_cast<webm::Output&>(live) : file;
  webm::TrackInfo track;
  if (e->options.rate) {
    const double ns = 1e9 * static_cast<double>(e->options.rate->den) /
                      static_cast<double>(e->options.rate->num);
    track.frame_duration_ns = static_cast<int64_t>(ns + 0.5);
  }
  std::optional<webm::SegmentOrder> order;
  // A live stream's frames and bytes are counted by the run's writer as
  // they go out; only the time is the muxer's to tell.
  auto publish = [&] {
    if (!order) return;
    if (order->frames() > 0) progress.time_us = order->last_us();
    if (!e->live) progress.frames = order->frames();
  };
  std::vector<int64_t> early_ends;  // segments ended before the first chunk
  bool mux_failed = false;
  auto finish_partial = [&] {
    if (order && !mux_failed) (void)order->Finish(e->store.EndTimeUs());
  };
  auto give_up = [&](const base::Error& err) {
    finish_partial();
    // Stopped by the teardown: the run is over and the reason is known.
    if (!stop.Closed()) {
      base::log::Errorf("webm encoder: %v%s", err,
                        mux_failed ? " (the video ends as it was written)"
                                   : "");
    }
    failed.Close();
  };
  for (;;) {
    std::optional<std::string> payload = payloads.Take(stop);
    if (!payload) {
      // The page is gone (its tab crashed or its connection closed) before
      // its last message: what was written still makes a whole stream.
      if (!stop.Closed()) finish_partial();
      return;
    }
    e->activity.Touch();
    PageMessage m;
    if (!decodePageMessage(*payload, m)) {
      return give_up(base::Error::New("unreadable message from the page"));
    }
    switch (m.kind) {
      case PageMessage::Kind::kStart:
        track.width = m.width;
        track.height = m.height;
        track.alpha = e->alpha.load();
        break;
      case PageMessage::Kind::kChunk: {
        if (track.width == 0) {
          return give_up(base::Error::New("chunk before the start"));
        }
        // Every frame has both streams or none: an alpha stream with gaps
        // would not decode.
        if (m.alpha.has_value() != track.alpha) {
          return give_up(base::Error::New(
              track.alpha ? "chunk without its alpha" : "unexpected alpha"));
        }
        if (!order) {
          if (m.colour) {
            track.colour = webm::ColourFromWebCodecs(
                m.colour->primaries, m.colour->transfer, m.colour->matrix,
                m.colour->full_range);
          }
          order.emplace(out, track);
          for (int64_t s : early_ends) (void)order->EndSegment(s);
        }
        webm::Frame frame{m.timestamp_us, m.key, m.data};
        if (m.alpha) frame.alpha = *m.alpha;
        if (base::Error err = order->Add(m.segment, frame)) {
          mux_failed = true;
          return give_up(base::Wrap("mux", err));
        }
        publish();
        break;
      }
      case PageMessage::Kind::kSegmentEnd:
        if (!order) {
          early_ends.push_back(m.segment);
        } else if (base::Error err = order->EndSegment(m.segment)) {
          mux_failed = true;
          return give_up(base::Wrap("mux", err));
        }
        publish();
        break;
      case PageMessage::Kind::kSkip:
        base::log::Warningf(
            "webm encoder: frame %d skipped, the page could not decode it: %s",
            m.index, m.text);
        break;
      case PageMessage::Kind::kError:
        return give_up(base::Error::New("video encoder: " + m.text));
      case PageMessage::Kind::kDone: {
        if (order) {
          if (base::Error err = order->Finish(e->store.EndTimeUs())) {
            mux_failed = true;
            return give_up(base::Wrap("mux", err));
          }
          result->in_video = order->frames();
          publish();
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

// Segments side by side, by the browser's cores: one encoder at two cores,
// where a second only takes turns on the same cores.
int64_t chooseEncoders(int64_t cores) {
  if (cores <= 2) return 1;
  if (cores <= 5) return 2;
  return 3;
}

// Renders and evaluates the page script, then configures the page's
// encoders and starts the page pulling frames; returns the controller
// object's id.
base::Result<std::string> startPage(const base::Context& ctx,
                                    brpclient::Holder& tab, PageConfig config) {
  if (config.encoders <= 0) {
    brpclient::runtime::EvaluateArgs cores;
    cores.expression = "navigator.hardwareConcurrency";
    cores.returnByValue = true;
    auto got = tab.Client->Runtime.Evaluate(ctx, cores);
    int64_t n = 1;
    if (got.ok() && got->result.value) {
      n = std::atoll(got->result.value->c_str());
    }
    config.encoders = chooseEncoders(n);
  }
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
  const std::string id = *reply->result.objectId;
  for (std::string_view fn : {kInitFunction, kStartFunction}) {
    brpclient::runtime::CallFunctionOnArgs call;
    call.functionDeclaration = fn;
    call.objectId = id;
    call.awaitPromise = true;
    auto done = tab.Client->Runtime.CallFunctionOn(ctx, call);
    if (!done.ok()) return base::Wrap("start video encoder", done.error());
    if (done->exceptionDetails) {
      (void)tab.Client->Runtime.ReleaseObject(ctx, {id});
      return base::Error::New(described(*done->exceptionDetails));
    }
  }
  return id;
}

void runWebCodecsEncoder(base::Context ctx, std::unique_ptr<Engine> e,
                         base::Queue<FrameRecord> frames, base::Signal complete,
                         FrameCount frames_sent) {
  base::Signal stop, failed, muxed;
  base::WaitGroup wg;
  std::thread reader, muxer;
  std::string controller;
  base::Defer teardown([&] {
    stop.Close();
    wg.Wait();
    if (reader.joinable()) reader.join();
    if (muxer.joinable()) muxer.join();
    if (!controller.empty() && !e->tab->Failure()) {
      auto [release_ctx, cancel] =
          base::WithTimeout(base::Context::Background(), kTeardownStepTimeout);
      (void)e->tab->Client->Runtime.ReleaseObject(release_ctx, {controller});
      cancel();
    }
    e.reset();
  });
  // Declared after the teardown: the muxing task writes into it until the
  // teardown has joined it.
  MuxResult result;
  base::Queue<std::string> payloads(kPayloadQueueCapacity);
  wg.Add();
  reader = std::thread(readBindingEvents, wg, payloads, std::ref(*e->calls),
                       std::string(kBindingName), stop);
  wg.Add();
  muxer = std::thread(muxChunks, wg, payloads, stop, failed, muxed, &result,
                      e.get());

  // Reading ends with the frames, the run's context, or a failure that the
  // muxing task or the watch has reported.
  base::Signal halt;
  base::Watch halt_on_ctx = ctx.Done().OnClose([halt] { halt.Close(); });
  base::Watch halt_on_failure = failed.OnClose([halt] { halt.Close(); });
  bool fed_all = false;
  std::optional<FrameRecord> first = frames.Take(halt);
  if (!first) {
    if (!halt.Closed()) complete.Close();  // no frames: an empty stream
    return;
  }
  PageConfig config;
  config.binding = kBindingName;
  config.frame_url = kFrameURL;
  config.width = static_cast<int64_t>(first->metadata.deviceWidth);
  config.height = static_cast<int64_t>(first->metadata.deviceHeight);
  config.bitrate = e->options.bitrate;
  config.quantizer = e->options.quality.value_or(-1);
  if (e->options.rate) {
    config.framerate = static_cast<double>(e->options.rate->num) /
                       static_cast<double>(e->options.rate->den);
  }
  config.encoders = e->options.encoders;
  config.ahead = kRequestsAhead;
  // Decided once, by the first frame: a stream cannot gain an alpha track
  // later, and opaque input pays nothing for it.
  config.alpha = PNGHasAlpha(first->data.str());
  e->alpha = config.alpha;
  if (config.alpha) {
    // Neither stream may get nothing: the page's encoders refuse 0.
    const int64_t total = config.bitrate;
    config.alpha_bitrate = std::clamp<int64_t>(
        std::llround(static_cast<double>(total) * kAlphaBitrateShare), 1,
        std::max<int64_t>(total - 1, 1));
    config.bitrate = std::max<int64_t>(total - config.alpha_bitrate, 1);
  }
  const size_t first_bytes = std::max<size_t>(first->data.size(), 1);
  e->store.Add(*std::move(first));
  auto id = Bounded(ctx, [&](const base::Context& c) {
    return startPage(c, *e->tab, config);
  });
  if (!id.ok()) {
    base::log::Errorf("webm encoder: failed to start the video encoder: %v",
                      id.error());
    return;
  }
  controller = std::move(id).value();
  e->activity.Touch();

  // The watch: a page that went quiet while frames waited for it, or after
  // the input's end, and while its output had room, has stopped, as a
  // frozen tab does.
  std::atomic<bool> input_over{false};
  base::Signal watch_stop;
  std::thread watch([&, watch_stop] {
    while (!watch_stop.WaitFor(std::chrono::milliseconds(100))) {
      if (base::Error err = e->tab->Failure()) {
        // Its renderer crashed or its connection closed: nothing more comes.
        if (!ctx.Done().Closed()) {
          base::log::Errorf("webm encoder: the page is gone: %v", err);
        }
        halt.Close();
        return;
      }
      // Held back by the reader, or waiting for input that has not come:
      // neither is the page's fault.
      if (e->server.HeldBack() ||
          (e->store.held() == 0 && !input_over.load())) {
        e->activity.Touch();
        continue;
      }
      if (e->activity.Quiet() > kPageQuietLimit) {
        base::log::Errorf(
            "webm encoder: the page asked for no frame and sent no chunk for "
            "%d s",
            static_cast<int64_t>(kPageQuietLimit.count()));
        failed.Close();
        return;
      }
    }
  });
  base::Defer join_watch([&] {
    watch_stop.Close();
    watch.join();
  });

  // At a frame rate, frames are read as the page needs them: the segments
  // in flight and the requests ahead. Arrival times are taken as frames
  // come, so then as many frames of the first one's size are held as the
  // input's read-ahead budget allows, which the input's reader shares.
  size_t read_ahead = std::max<size_t>(kReadAheadBytes / first_bytes, 16);
  if (e->options.rate) {
    const double per_segment =
        std::ceil(static_cast<double>(e->options.rate->num) /
                  static_cast<double>(e->options.rate->den));
    const int64_t encoders = std::max<int64_t>(config.encoders, 3);
    read_ahead =
        static_cast<size_t>(per_segment) * static_cast<size_t>(encoders) +
        static_cast<size_t>(kRequestsAhead * encoders);
  }
  for (;;) {
    if (!e->store.WaitHeldBelow(read_ahead, halt)) break;
    std::optional<FrameRecord> frame = frames.Take(halt);
    if (!frame) {
      fed_all = !halt.Closed();
      break;
    }
    e->store.Add(*std::move(frame));
    e->server.Poke();
  }
  // Cut short too: the page finishes what it was given, so that what was
  // encoded is muxed into a whole file.
  e->store.End();
  input_over = true;
  e->server.Poke();

  // The page ends on its own; the watch, a crash or a failure end the wait
  // sooner.
  while (!muxed.WaitFor(std::chrono::milliseconds(200))) {
    if (e->tab->Failure() || failed.Closed()) break;
  }
  if (e->tab->Failure()) {
    (void)muxed.WaitFor(kTeardownStepTimeout);
    return;
  }
  if (!muxed.WaitFor(kTeardownStepTimeout)) {
    base::log::Warningf("webm encoder: timeout waiting for final chunks");
    return;
  }
  // The run counts the frames of a live stream on their way out; a file
  // the muxer writes itself is checked here.
  if (e->live) frames_sent->store(result.accepted);
  if (!fed_all || !result.done) return;
  const int64_t fed = e->store.added();
  if (result.accepted + result.skipped != fed ||
      result.in_video != result.accepted) {
    base::log::Errorf(
        "webm encoder: %d frames fed and accepted, %d in the video",
        fed - result.skipped, result.in_video);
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
  WebMEncoding enc;
  const bool live = !webm::FdOutput(options.output_fd).Seekable();
  auto e = std::make_unique<Engine>(options, enc.chunks, enc.writer_done, live,
                                    enc.progress);
  e->browser = browser;
  e->target_id = created->targetId;

  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return browser->Client->Target.ActivateTarget(c, {e->target_id});
      })) {
    base::log::Warningf("webm encoder: failed to activate target: %v", err);
  }
  auto tab = NewHolderForPage(ctx, browser_addr, e->target_id);
  if (!tab.ok()) return base::Wrap("connect BRP to hidden tab", tab.error());
  e->tab = std::move(tab).value();
  brpclient::ProtocolClient& client = *e->tab->Client;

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
  e->calls = std::move(calls).value();
  // Likewise: the page's last frame requests come after an interrupt.
  auto requests = client.Fetch.RequestPaused(base::Context::Background());
  if (!requests.ok()) {
    return base::Wrap("subscribe to RequestPaused", requests.error());
  }
  e->requests = std::move(requests).value();
  // Every request of the tab pauses, so that none but the page's own is
  // answered.
  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return client.Fetch.Enable(c, {{{"*"}}});
      })) {
    return base::Wrap("enable Fetch on hidden tab", err);
  }
  // A crashed page never answers what it was sent: the browser's word of
  // the crash fails the tab's calls at once instead.
  e->tab->FailOn(kTabCrashedEvent, TabCrashedError());
  if (base::Error err = Bounded(ctx, [&](const base::Context& c) {
        return client.Inspector.Enable(c);
      })) {
    return base::Wrap("enable Inspector on hidden tab", err);
  }
  e->serving =
      std::thread(&FrameServer::Serve, &e->server, base::Context::Background(),
                  e->tab, std::ref(*e->requests), e->stop_serving);
  auto nav = Bounded(ctx, [&](const base::Context& c) {
    return client.Page.Navigate(c, {kPageURL});
  });
  if (!nav.ok()) return base::Wrap("open encoder page", nav.error());
  if (nav->errorText && !nav->errorText->empty()) {
    return base::Error::New("open encoder page: " + *nav->errorText);
  }

  enc.engine = std::thread(runWebCodecsEncoder, ctx, std::move(e),
                           std::move(frames), enc.complete, enc.frames_sent);
  return enc;
}

}  // namespace encoder::webcodecs
