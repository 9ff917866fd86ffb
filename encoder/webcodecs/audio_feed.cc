/*
 * Shares one sound source among the browser pages that may encode it, with one page at a time as
 * its holder. A page claims the audio, then fetches it with PCM() or File() while Pace() keeps it
 * close to the video. For a PCM source a reader thread fills samples_, a window that starts at
 * first_frame_ and is cut at the front by trim(). mu_ guards this shared state, and poke_ is
 * called after it is released, when an answer that was not ready may have changed. Lost() frees
 * the audio for another page, and Ended() turns later answers into kEnd.
 */
#include "encoder/webcodecs/audio_feed.h"

#include <algorithm>

#include "base/log/log.h"

namespace encoder::webcodecs {
namespace {

// A WAV is read a tenth of a second at a time, which keeps the reading
// close to its bound; an answer carries up to a second, which keeps the
// requests few.
constexpr int64_t kReadsPerSecond = 10;

}  // namespace

// The rate and channel count are taken through source_, since the parameter is empty after the
// move; source_ must therefore stay declared ahead of rate_ and channels_, as members are
// initialized in declaration order.
AudioFeed::AudioFeed(std::shared_ptr<AudioSource> source,
                     std::function<void()> poke)
    : source_(std::move(source)),
      poke_(std::move(poke)),
      rate_(source_->rate()),
      channels_(source_->channels()) {}

// Only a PCM source needs the thread; a file's bytes are handed over whole by File(). A second
// call finds reader_ joinable and does nothing. The source gets stop_ before the thread exists, so
// no read can begin without it.
void AudioFeed::Start() {
  if (source_->kind() == AudioSource::Kind::kPCM && !reader_.joinable()) {
    source_->StopOn(stop_);
    reader_ = std::thread([this] { read(); });
  }
}

// stopping_ is set under mu_ before the notify, or the reader could test its condition, miss the
// wake-up and sleep on while join() waits. A read under way may still finish and call poke_ before
// the thread ends, so the callback must stay usable until this returns.
AudioFeed::~AudioFeed() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  stop_.Close();
  more_.notify_all();
  if (reader_.joinable()) reader_.join();
}

// Gives the first frame at or after `us`, which is also the number of frames before it. At 48000
// Hz, 21 us gives 2007999 / 1000000 = 2: frame 1 is at 20.8 us, frame 2 at 41.7 us.
int64_t AudioFeed::frameAt(int64_t us) const {
  // Rounded up: the frame at `us` itself is still before it only when it
  // falls on it.
  return (us * rate_ + 999'999) / 1'000'000;
}

// One past the last frame held. samples_ is interleaved, so its size is divided by the channel
// count.
int64_t AudioFeed::endFrame() const {
  return first_frame_ + static_cast<int64_t>(samples_.size()) / channels_;
}

// Call with mu_ held. The limit is tested before a read, so the window can pass it by less than
// one read. A negative video_end_us_ means that the end is not known yet.
bool AudioFeed::wantMore() const {
  if (ended_ || source_over_) return false;
  const int64_t end = endFrame();
  if (video_end_us_ >= 0 && end >= frameAt(video_end_us_)) return false;
  return end < frameAt(video_us_ + kAudioAheadUs);
}

// What a new holder would start from is kept: the first packet not
// received, less the pre-roll.
void AudioFeed::trim() {
  // Rounded down, unlike frameAt(), so that a frame which straddles the start of the pre-roll is
  // kept.
  const int64_t keep = std::max<int64_t>(0, (received_us_ - kAudioPreRollUs) *
                                                rate_ / 1'000'000);
  // Capped at what has been read, as the window cannot start past its end. With first_frame_ at
  // 24000 and keep at 48000, 24000 frames go, which is 48000 floats in stereo.
  const int64_t drop = std::min(keep, endFrame()) - first_frame_;
  if (drop <= 0) return;
  samples_.erase(samples_.begin(), samples_.begin() + drop * channels_);
  first_frame_ += drop;
}

void AudioFeed::read() {
  // 4800 frames at 48000 Hz. The minimum of one matters for rates below 10, where the division
  // gives 0 and an empty read would pass for the end of the source.
  const size_t per_read =
      static_cast<size_t>(std::max<int64_t>(rate_ / kReadsPerSecond, 1));
  std::vector<float> buf(per_read * static_cast<size_t>(channels_));
  for (;;) {
    {
      base::MutexLock lock(mu_);
      lock.Wait(more_, [&]() REQUIRES(mu_) { return stopping_ || wantMore(); });
      if (stopping_) return;
    }
    // Read without mu_, since a pipe may block for long and the pages' requests must still be
    // answered meanwhile.
    const size_t n = source_->ReadFrames(buf.data(), per_read);
    {
      base::MutexLock lock(mu_);
      if (n == 0) {
        source_over_ = true;
      } else if (!ended_) {
        // Ended() may have come during the read; its cleared window must then stay empty, so the
        // samples are dropped.
        samples_.insert(samples_.end(), buf.begin(),
                        buf.begin() + static_cast<std::ptrdiff_t>(
                                          n * static_cast<size_t>(channels_)));
      }
    }
    // Also after the last, empty read: a request waiting at the end of the samples can now be told
    // kEnd.
    poke_();
    if (n == 0) return;
  }
}

AudioFeed::Answer AudioFeed::Claim(int64_t member) {
  Answer a;
  base::MutexLock lock(mu_);
  if (ended_) {
    a.kind = Answer::kEnd;
    return a;
  }
  // The answer keeps its default kind, also when the holder itself claims again.
  if (holder_ >= 0) return a;  // another page holds it
  // A new holder starts a pre-roll before the last audio received, and trim() keeps the samples
  // from there on. Nothing received yet means a start at 0.
  const int64_t start_us = std::max<int64_t>(0, received_us_ - kAudioPreRollUs);
  if (received_us_ > 0) {
    base::log::Warningf(
        "webm encoder: browser %d encodes the audio from %.3f s on, its "
        "browser lost",
        member + 1, static_cast<double>(received_us_) / 1e6);
  }
  holder_ = member;
  a.kind = Answer::kOK;
  const bool pcm = source_->kind() == AudioSource::Kind::kPCM;
  a.headers = {
      {"X-Audio-Kind", pcm ? "pcm" : "file"},
      {"X-Audio-Start-Us", std::to_string(start_us)},
  };
  if (pcm) {
    a.headers.push_back({"X-Audio-Rate", std::to_string(rate_)});
    a.headers.push_back({"X-Audio-Channels", std::to_string(channels_)});
  }
  return a;
}

AudioFeed::Answer AudioFeed::PCM(int64_t member, int64_t frame) {
  Answer a;
  base::MutexLock lock(mu_);
  // Frames before first_frame_ have been trimmed and cannot be served again; this test also keeps
  // the offsets below from going negative.
  if (ended_ || frame < first_frame_) {
    a.kind = Answer::kEnd;
    return a;
  }
  if (holder_ != member) {
    a.kind = Answer::kNotHolder;
    return a;
  }
  int64_t last = endFrame();
  // Sound past the end of the video is not sent, even if it has been read. With the end at 2 s and
  // 48000 Hz, a request for frame 95000 gets at most 1000 frames, and one for 96000 gets kEnd.
  if (video_end_us_ >= 0) last = std::min(last, frameAt(video_end_us_));
  if (frame >= last) {
    // Having caught up with the reader is not the end: without one of these two reasons the
    // default kind goes back, and more may follow.
    const bool over =
        source_over_ || (video_end_us_ >= 0 && frame >= frameAt(video_end_us_));
    if (over) a.kind = Answer::kEnd;
    return a;
  }
  const int64_t n = std::min(last - frame, rate_);
  // Copied under mu_, because trim() or the reader may move samples_ while the answer is still in
  // use.
  auto body = std::make_shared<std::vector<float>>(
      samples_.begin() + (frame - first_frame_) * channels_,
      samples_.begin() + (frame - first_frame_ + n) * channels_);
  a.kind = Answer::kOK;
  a.headers = {{"X-Audio-Frames", std::to_string(n)}};
  // Samples go as the page's Float32Array reads them: this machine's
  // little-endian floats.
  const auto* data = reinterpret_cast<const uint8_t*>(body->data());
  // The view takes over the buffer. `data` was fetched beforehand, as arguments are evaluated in
  // no fixed order and `body` is empty once moved.
  a.body = ByteView(std::move(body), data,
                    static_cast<size_t>(n * channels_) * sizeof(float));
  return a;
}

AudioFeed::Answer AudioFeed::File(int64_t member) {
  Answer a;
  base::MutexLock lock(mu_);
  if (ended_) {
    a.kind = Answer::kEnd;
  } else if (holder_ != member) {
    a.kind = Answer::kNotHolder;
  } else {
    a.kind = Answer::kOK;
    std::shared_ptr<const std::string> bytes = source_->bytes();
    const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
    const size_t size = bytes->size();
    a.body = ByteView(std::move(bytes), data, size);
  }
  return a;
}

AudioFeed::Answer AudioFeed::Pace(int64_t member, int64_t us) {
  Answer a;
  base::MutexLock lock(mu_);
  if (ended_ || (video_end_us_ >= 0 && us >= video_end_us_)) {
    a.kind = Answer::kEnd;
  } else if (holder_ != member) {
    a.kind = Answer::kNotHolder;
  } else if (us <= video_us_ + kAudioAheadUs) {
    a.kind = Answer::kOK;
    pace_wanted_us_ = -1;
  } else {
    // Remembered so that VideoAt() pokes once the video has come close enough. One value is
    // enough, as only the holder gets here.
    pace_wanted_us_ = us;
  }
  return a;
}

void AudioFeed::Received(int64_t end_us) {
  base::MutexLock lock(mu_);
  // The mark never moves back, so a repeated or late report changes nothing.
  if (end_us <= received_us_) return;
  received_us_ = end_us;
  trim();
}

void AudioFeed::VideoAt(int64_t us) {
  bool paced = false;
  {
    base::MutexLock lock(mu_);
    if (us <= video_us_) return;
    video_us_ = us;
    // Without a page waiting on Pace() there is no poke, which spares the server one for every
    // step of the video.
    paced = pace_wanted_us_ >= 0 && pace_wanted_us_ <= us + kAudioAheadUs;
  }
  // The reader pokes the server itself once it has read more.
  more_.notify_all();
  if (paced) poke_();
}

void AudioFeed::VideoEnds(int64_t us) {
  {
    base::MutexLock lock(mu_);
    video_end_us_ = us;
  }
  more_.notify_all();
  poke_();
}

void AudioFeed::Ended() {
  {
    base::MutexLock lock(mu_);
    if (ended_) return;
    ended_ = true;
    // first_frame_ stays as it is; a reader that is waiting finds wantMore() false and sleeps
    // until the destructor.
    samples_.clear();
  }
  more_.notify_all();
  poke_();
}

void AudioFeed::Lost(int64_t member) {
  {
    base::MutexLock lock(mu_);
    // Losing a page that does not hold the audio must not take it from the one that does.
    // received_us_ is kept, as the next Claim() starts from it.
    if (holder_ != member) return;
    holder_ = -1;
  }
  poke_();
}

}  // namespace encoder::webcodecs
