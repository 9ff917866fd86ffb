#include "encoder/webcodecs/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/log/log.h"
#include "encoder/page/binding_reader.h"
#include "encoder/page/tab.h"
#include "encoder/webcodecs/png_alpha.h"

namespace encoder::webcodecs {
namespace {

// Frame requests each encoder slot keeps in flight.
constexpr int64_t kRequestsAhead = 3;

// The alpha stream's share of OXL_BITRATE in a transparent run, the colour
// stream taking the rest. At equal quantizers a soft alpha needs about 1 %
// of the bytes, a hard-edged shape about 10 % and an alpha as detailed as
// the colour about 36 %; at 15 % the colour loses about 0.15 dB against
// the whole rate and the two streams keep to it (README, Transparency).
constexpr double kAlphaBitrateShare = 0.15;

// AV1's codec string: profile 0 (Main, 4:2:0, 8 bits) at the lowest level
// whose largest picture holds the video, Main tier. The level tells a
// decoder what it must handle; the encoder's sequence header gives its own.
std::string av1Codec(int64_t width, int64_t height) {
  struct Level {
    const char* idx;
    int64_t pic, w, h;
  };
  static constexpr Level kLevels[] = {
      {"00", 147456, 2048, 1152},    {"01", 278784, 2816, 1584},
      {"04", 665856, 4352, 2448},    {"05", 1065024, 5504, 3096},
      {"08", 2359296, 6144, 3456},   {"12", 8912896, 8192, 4352},
      {"16", 35651584, 16384, 8704},
  };
  for (const Level& l : kLevels) {
    if (width * height <= l.pic && width <= l.w && height <= l.h) {
      return std::string("av01.0.") + l.idx + "M.08";
    }
  }
  return "av01.0.31M.08";  // beyond the levels: unconstrained
}

int64_t frameDurationNs(const std::optional<FrameRate>& rate) {
  if (!rate) return 0;
  const double ns =
      1e9 * static_cast<double>(rate->den) / static_cast<double>(rate->num);
  return static_cast<int64_t>(ns + 0.5);
}

}  // namespace

Engine::Engine(const WebCodecsOptions& options, const WebMEncoding& enc,
               bool spread)
    : options_(options),
      live_(!webm::FdOutput(options.output_fd).Seekable()),
      spread_(spread),
      progress_(enc.progress),
      budget_(options.budget ? options.budget : std::make_shared<ByteBudget>()),
      store_(FrameClock{options.rate}, budget_.get(), spread),
      mux_in_(kPayloadQueueCapacity) {
  stop_on_failure_ = failure_.Failed().OnClose([s = stopped_] { s.Close(); });
  spool_ = std::make_unique<OutputSpool>(enc.chunks, enc.writer_done);
  if (live_) {
    output_ = std::make_unique<SpoolOutput>(*spool_);
  } else {
    output_ = std::make_unique<FileOutput>(options.output_fd, progress_->bytes);
  }
  FrameServer::Sources sources{
      store_,
      *output_,
      *budget_,
      activity_,
      [this] { return mux_->Writing(); },
      [this](int64_t index, int64_t segment, const base::Error& err) {
        onCut(index, segment, err);
      }};
  sources.spread = spread;
  server_ = std::make_unique<FrameServer>(std::move(sources));
  output_->OnWritten([this] { server_->Poke(); });
  MuxTask::Setup mux{*output_,
                     store_,
                     *budget_,
                     activity_,
                     failure_,
                     *progress_,
                     live_,
                     frameDurationNs(options.rate),
                     options.codec == Codec::kAV1 ? webm::VideoCodec::kAV1
                                                  : webm::VideoCodec::kVP9,
                     [this] { changed(); }};
  if (spread) {
    mux.spread = true;
    mux.commit = [this](int64_t segment, int64_t member) {
      return server_->Commit(segment, member);
    };
    mux.all_committed = [this] { return server_->AllCommitted(); };
    mux.forget = [this](int64_t segment) {
      store_.Forget(segment);
      changed();
    };
    mux.lost = [this](int64_t member, const base::Error& err) {
      leave(*members_[static_cast<size_t>(member)], err);
    };
  }
  mux_ = std::make_unique<MuxTask>(std::move(mux), mux_in_);
  auto [join_ctx, cancel] = base::WithCancel(base::Context::Background());
  join_ctx_ = join_ctx;
  cancel_joins_ = cancel;
}

// A lone browser's page ends the muxing task's messages when its
// connection ends, as the only sender; a pool's browsers end them
// together, when the last is gone. Ended before the teardown, a pool's
// browser is lost, and a lone one's end fails the run at once, saying
// which end it was: nothing more can come from it.
base::Error Engine::openMember(const base::Context& ctx, Member& m) {
  return m.Open(ctx, *server_, mux_in_, teardown_, [this, &m] {
    bool last = false;
    {
      std::lock_guard lock(members_mu_);
      last = --producers_ == 0;
    }
    if (!teardown_.Closed()) {
      if (spread_) {
        leave(m, m.Gone());
      } else {
        failure_.Report(m.Gone());
      }
    }
    if (last) mux_in_.Close();
  });
}

base::Result<std::unique_ptr<Engine>> Engine::Open(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, const WebCodecsOptions& options,
    const WebMEncoding& enc) {
  std::unique_ptr<Engine> e(new Engine(options, enc, false));
  e->members_.push_back(
      std::make_unique<Member>(0, browser_addr, std::move(browser)));
  e->state_.assign(1, State::kOpening);
  e->producers_ = 1;
  if (base::Error err = e->openMember(ctx, *e->members_[0])) {
    e->producers_ = 0;
    e->mux_in_.Close();
    return err;
  }
  return e;
}

base::Result<std::unique_ptr<Engine>> Engine::OpenPool(
    const base::Context& ctx, const std::vector<std::string>& addrs,
    const WebCodecsOptions& options, const WebMEncoding& enc) {
  std::unique_ptr<Engine> e(new Engine(options, enc, true));
  const int64_t n = static_cast<int64_t>(addrs.size());
  e->state_.assign(addrs.size(), State::kOpening);
  e->opening_ = n;
  e->producers_ = n;
  for (int64_t i = 0; i < n; ++i) {
    e->members_.push_back(
        std::make_unique<Member>(i, addrs[static_cast<size_t>(i)], nullptr));
  }
  e->countBrowsers();
  // The run's context ends the joins too: an interrupt stops a dial.
  e->cancel_joins_on_ctx_ = ctx.Done().OnClose([c = e->cancel_joins_] { c(); });
  for (auto& m : e->members_) {
    e->joiners_.emplace_back([eng = e.get(), mp = m.get()] { eng->join(*mp); });
  }
  base::WaitAny({e->one_opened_, e->none_left_, ctx.Done()});
  if (!e->one_opened_.Closed()) {
    std::lock_guard lock(e->members_mu_);
    base::Error err = base::Error::New(
        "none of the " + std::to_string(n) +
        " browsers can serve (the last: " + e->last_refusal_ + ")");
    if (!ctx.Done().Closed()) base::log::Errorf("webm encoder: %v", err);
    return err;
  }
  return e;
}

void Engine::join(Member& m) {
  if (base::Error err = openMember(join_ctx_, m)) {
    {
      std::lock_guard lock(members_mu_);
      if (--producers_ == 0) mux_in_.Close();
    }
    leave(m, err);
    return;
  }
  one_opened_.Close();
  if (base::WaitAny({configured_, teardown_}) != 0) return;
  auto slots = m.Start(join_ctx_, config_);
  if (!slots.ok()) {
    leave(m, slots.error());
    return;
  }
  {
    std::lock_guard lock(members_mu_);
    State& st = state_[static_cast<size_t>(m.id())];
    if (st == State::kGone) return;
    st = State::kWorking;
    --opening_;
    ++working_;
  }
  slots_ += *slots;
  countBrowsers();
  one_working_.Close();
  server_->Poke();
  const int64_t id = m.id();
  m.Watch(
      nullptr,
      [this, id] {
        return server_->HeldBack() ||
               (store_.held() == 0 && !input_over_.load()) ||
               server_->Waiting(id);
      },
      [this, &m](const base::Error& err, bool) { leave(m, err); }, join_ctx_);
}

void Engine::leave(Member& m, const base::Error& err) {
  bool none_left = false, was_working = false;
  const int64_t n = static_cast<int64_t>(members_.size());
  {
    std::lock_guard lock(members_mu_);
    State& st = state_[static_cast<size_t>(m.id())];
    if (st == State::kGone) return;
    was_working = st == State::kWorking;
    (was_working ? working_ : opening_)--;
    st = State::kGone;
    last_refusal_ = m.shown() + ": " + err.text();
    none_left = working_ == 0 && opening_ == 0;
  }
  countBrowsers();
  const std::vector<int64_t> redo = server_->Lost(m.id());
  if (!teardown_.Closed() && !failure_.Failed().Closed()) {
    std::string what =
        none_left ? "no browser is left" : "the others carry the run";
    if (!redo.empty()) {
      what = redo.size() > 1 ? "segments" : "segment";
      for (size_t i = 0; i < redo.size(); ++i) {
        what += (i == 0 ? " " : ", ") + std::to_string(redo[i]);
      }
      what += none_left ? " unfinished, and no browser is left"
                        : " to be encoded again by the others";
    }
    base::log::Warningf("webm encoder: browser %d of %d (%s) %s: %v; %s",
                        m.id() + 1, n, m.shown(),
                        was_working ? "is lost" : "cannot serve", err, what);
  }
  if (!none_left) return;
  none_left_.Close();
  // Before one was working, the start tells that none could serve.
  if (one_working_.Closed()) {
    failure_.Report(
        base::Error::New("every browser of the " + std::to_string(n) +
                         " is lost; the video ends with the segments written"));
  }
}

void Engine::countBrowsers() {
  if (!spread_) return;
  std::lock_guard lock(members_mu_);
  progress_->browsers = static_cast<int64_t>(members_.size());
  progress_->browsers_working = working_;
}

Engine::~Engine() {
  teardown_.Close();
  cancel_joins_();
  for (std::thread& t : joiners_) t.join();
  // Side by side: each browser's teardown is bounded, and one that no
  // longer answers must not add its bounds to the others'.
  std::vector<std::thread> ends;
  for (auto& m : members_) ends.emplace_back([&m] { m.reset(); });
  for (std::thread& t : ends) t.join();
  members_.clear();
  mux_.reset();
  output_.reset();
  spool_->Close();
  spool_.reset();
  server_.reset();
}

PageConfig Engine::pageConfig(const FrameRecord& first) const {
  PageConfig config;
  config.binding = kBindingName;
  config.segment_url = kSegmentURL;
  config.frame_url = kFrameURL;
  config.width = static_cast<int64_t>(first.metadata.deviceWidth);
  config.height = static_cast<int64_t>(first.metadata.deviceHeight);
  if (options_.codec == Codec::kAV1) {
    config.codec = av1Codec(config.width, config.height);
  }

  config.bitrate = options_.bitrate;
  config.quantizer = options_.quality.value_or(-1);
  if (options_.rate) {
    config.framerate = static_cast<double>(options_.rate->num) /
                       static_cast<double>(options_.rate->den);
  }
  config.encoders = options_.encoders;
  config.ahead = kRequestsAhead;
  // Decided once, by the first frame: a stream cannot gain an alpha track
  // later, and opaque input pays nothing for it.
  config.alpha = PNGHasAlpha(first.data.str());
  if (config.alpha) {
    // Neither stream may get nothing: the page's encoders refuse 0.
    const int64_t total = config.bitrate;
    config.alpha_bitrate = std::clamp<int64_t>(
        std::llround(static_cast<double>(total) * kAlphaBitrateShare), 1,
        std::max<int64_t>(total - 1, 1));
    config.bitrate = std::max<int64_t>(total - config.alpha_bitrate, 1);
  }
  return config;
}

bool Engine::StartPage(const base::Context& ctx, FrameRecord first) {
  const PageConfig config = pageConfig(first);
  // No player reads an AV1 stream's alpha from BlockAdditions, and
  // flattening it would lose it without a word.
  if (config.alpha && options_.codec == Codec::kAV1) {
    failure_.Report(base::Error::New(
        "the first frame is transparent, and no player reads the alpha of an "
        "AV1 video: set OXL_CODEC=vp9 to keep it"));
    return false;
  }
  mux_->SetAlpha(config.alpha);
  store_.Add(std::move(first));
  if (spread_) {
    config_ = config;
    configured_.Close();
    base::WaitAny({one_working_, none_left_, ctx.Done()});
    if (!one_working_.Closed()) {
      std::lock_guard lock(members_mu_);
      failure_.Report(base::Error::New(
          "failed to start the video encoder: none of the " +
          std::to_string(members_.size()) +
          " browsers can serve (the last: " + last_refusal_ + ")"));
      return false;
    }
    activity_.Touch();
    return true;
  }
  Member& m = *members_[0];
  auto encoders = m.Start(ctx, config);
  if (!encoders.ok()) {
    failure_.Report(
        base::Wrap("failed to start the video encoder", encoders.error()));
    return false;
  }
  slots_ = *encoders;
  activity_.Touch();
  m.Watch(
      &activity_, [this] { return excused(); },
      [this](const base::Error& err, bool tell) { failure_.Report(err, tell); },
      ctx);
  return true;
}

// Held back by the reader, or waiting for input that has not come: neither
// is the page's fault.
bool Engine::excused() const {
  return server_->HeldBack() || (store_.held() == 0 && !input_over_.load());
}

// At a frame rate, frames are read as the page needs them: the segments in
// flight and the requests ahead. Arrival times are taken as frames come,
// so then every frame read is held, within the byte budget that the
// input's reader waits on.
size_t Engine::framesAhead() const {
  if (!options_.rate) return SIZE_MAX;
  const int64_t encoders = slots_.load();
  const double per_segment = std::ceil(static_cast<double>(options_.rate->num) /
                                       static_cast<double>(options_.rate->den));
  const int64_t slots = std::max<int64_t>(encoders, 3);
  return static_cast<size_t>(per_segment) * static_cast<size_t>(slots) +
         static_cast<size_t>(kRequestsAhead * slots);
}

bool Engine::Feed(base::Queue<FrameRecord>& frames, const base::Signal& halt) {
  for (;;) {
    // Frames read at a rate enter the budget here; on arrival times the
    // input's reader has waited for room already.
    if (options_.rate && !budget_->WaitForRoom(halt)) return false;
    // A pool's tabs join as they come, each with slots of its own.
    if (!store_.WaitHeldBelow(framesAhead(), halt)) return false;
    std::optional<FrameRecord> frame = frames.Take(halt);
    if (!frame) return !halt.Closed();
    store_.Add(*std::move(frame));
    changed();
  }
}

void Engine::EndInput() {
  store_.End();
  input_over_ = true;
  changed();
}

// Only the segment written next may be read past a full budget: every
// other frame waits for room. Its frames are what drains the budget once
// the segment is whole, so a segment larger than the whole budget, or one
// whose room the others' output took, still ends.
void Engine::changed() {
  const int64_t writing = mux_ ? mux_->Writing() : 0;
  const bool over = store_.Reading(writing);
  budget_->AllowOver(over);
  if (over && budget_->Full() && !said_over_.exchange(true)) {
    base::log::Warningf(
        "webm encoder: the %d MiB budget is full before segment %d is "
        "whole; that segment is read past the budget",
        static_cast<int64_t>(budget_->limit() >> 20), writing);
  }
  server_->Poke();
}

bool Engine::WaitForPage(const base::Context& ctx) {
  // The page ends on its own; a failure (the muxing task's, the watch's, a
  // crash) or an interrupt ends the wait sooner, and the page's last chunks
  // get a while: a page that cannot finish (a frozen browser's segment)
  // must not hold an interrupted run.
  const int ended =
      base::WaitAny({mux_->Done(), failure_.Failed(), ctx.Done()});
  if (ended == 2) return mux_->Done().WaitFor(kInterruptGrace);
  if (ended == 0) {
    // A crash ends the page's messages too, and may do so before the watch
    // looks: it is told here then.
    if (base::Error err = spread_ ? base::Error() : members_[0]->Failure()) {
      failure_.Report(base::Wrap("the page is gone", err),
                      !ctx.Done().Closed());
    }
    return true;
  }
  if (mux_->Done().WaitFor(kTeardownStepTimeout)) return false;
  if (spread_ || !members_[0]->Failure()) {
    base::log::Warningf("webm encoder: timeout waiting for final chunks");
  }
  return false;
}

bool Engine::Whole(bool fed_all, const FrameCount& frames_sent) const {
  const MuxResult& r = mux_->Result();
  // The run counts the frames of a live stream on their way out; a file
  // the muxer writes itself is checked here.
  if (live_) frames_sent->store(r.accepted);
  if (!fed_all || !r.done || cut_.load()) return false;
  const int64_t fed = store_.added();
  if (r.accepted + r.skipped != fed || r.in_video != r.accepted) {
    base::log::Errorf(
        "webm encoder: %d frames fed and accepted, %d in the video",
        fed - r.skipped, r.in_video);
    return false;
  }
  return true;
}

// Told at once, and the page finishes the frames before the cut, so that
// the file keeps them, whole.
void Engine::onCut(int64_t index, int64_t segment, const base::Error& err) {
  if (cut_.exchange(true)) return;
  base::log::Errorf("webm encoder: frame %d cannot be sent to the page: %v",
                    index, err);
  mux_->EndAfter(segment);
  stopped_.Close();
}

}  // namespace encoder::webcodecs
