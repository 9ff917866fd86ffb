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

// Frame requests each encoder slot keeps in flight, near; a far browser's
// slots keep more (RequestsAhead), at most kMostRequestsAhead and, all the
// slots' requests together, a quarter of the byte budget.
constexpr int64_t kRequestsAhead = 3;
constexpr int64_t kMostRequestsAhead = 32;
// The slots a page that chooses its own (OXL_ENCODERS unset) is taken to
// have, for that quarter.
constexpr int kSlotsGuessed = 4;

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
      progress_(enc.progress),
      budget_(options.budget ? options.budget : std::make_shared<ByteBudget>()),
      store_(FrameClock{options.rate}, budget_.get(), spread),
      mux_in_(kPayloadQueueCapacity) {
  stop_on_failure_ = failure_.Failed().OnClose([s = stopped_] { s.Close(); });
  if (options.audio) {
    // Poked only while the server lives: the feed ends first.
    audio_ =
        std::make_unique<AudioFeed>(options.audio, [this] { server_->Poke(); });
  }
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
  sources.audio = audio_.get();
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
  mux.audio = audio_.get();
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
      pool_->Lose(member, err);
    };
  }
  mux_ = std::make_unique<MuxTask>(std::move(mux), mux_in_);
  if (audio_) audio_->Start();
}

Pool::Run Engine::poolRun() {
  return {*server_,   store_,    mux_in_,    failure_,
          *progress_, activity_, input_over_};
}

base::Result<std::unique_ptr<Engine>> Engine::Open(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, const WebCodecsOptions& options,
    const WebMEncoding& enc) {
  std::unique_ptr<Engine> e(new Engine(options, enc, false));
  e->pool_ =
      std::make_unique<Pool>(e->poolRun(), std::move(browser), browser_addr);
  if (base::Error err = e->pool_->Open(ctx)) return err;
  return e;
}

base::Result<std::unique_ptr<Engine>> Engine::OpenPool(
    const base::Context& ctx, const std::vector<std::string>& addrs,
    const WebCodecsOptions& options, const WebMEncoding& enc) {
  std::unique_ptr<Engine> e(new Engine(options, enc, true));
  e->pool_ = std::make_unique<Pool>(e->poolRun(), addrs);
  if (base::Error err = e->pool_->Open(ctx)) return err;
  return e;
}

Engine::~Engine() {
  if (pool_) pool_->End();
  mux_.reset();
  audio_.reset();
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
  if (audio_) {
    config.audio_url = kAudioURL;
    config.audio_bitrate = options_.audio_bitrate;
  }
  config.ahead = kRequestsAhead;
  const size_t frame_bytes = std::max<size_t>(first.data.size(), 1);
  const size_t slots = static_cast<size_t>(
      options_.encoders > 0 ? options_.encoders : kSlotsGuessed);
  config.most_ahead = std::clamp<int64_t>(
      static_cast<int64_t>(budget_->limit() / 4 / slots / frame_bytes),
      kRequestsAhead, kMostRequestsAhead);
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
  if (base::Error err = pool_->Start(ctx, config)) {
    failure_.Report(base::Wrap("failed to start the video encoder", err));
    return false;
  }
  activity_.Touch();
  return true;
}

// At a frame rate, frames are read as the page needs them: the segments in
// flight and the requests ahead. Arrival times are taken as frames come,
// so then every frame read is held, within the byte budget that the
// input's reader waits on.
size_t Engine::framesAhead() const {
  if (!options_.rate) return SIZE_MAX;
  const int64_t encoders = pool_->slots();
  const double per_segment = std::ceil(static_cast<double>(options_.rate->num) /
                                       static_cast<double>(options_.rate->den));
  const int64_t slots = std::max<int64_t>(encoders, 3);
  const int64_t requests =
      std::max<int64_t>(pool_->requests(), kRequestsAhead * slots);
  return static_cast<size_t>(per_segment) * static_cast<size_t>(slots) +
         static_cast<size_t>(requests);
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
  if (audio_) audio_->VideoEnds(store_.EndTimeUs());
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
    if (base::Error err = pool_->LoneFailure()) {
      failure_.Report(base::Wrap("the page is gone", err),
                      !ctx.Done().Closed());
    }
    return true;
  }
  if (mux_->Done().WaitFor(kTeardownStepTimeout)) return false;
  if (!pool_->LoneFailure()) {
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
