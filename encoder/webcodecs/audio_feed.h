// The run's sound on its way to the page that encodes it, and back into
// the muxer's hands.
//
// One page holds the audio at a time: the first to claim it (a pool's
// other pages' claims wait), and, when its browser is lost, the next,
// which encodes again from the first packet not received, less
// kAudioPreRollUs for the encoder to settle; the muxer drops what it has.
// A WAV's samples are read as the video goes, at most kAudioAheadUs ahead
// of the video being muxed, and kept from the point a new holder would
// start; a compressed file is held whole, and its encoding is paced the
// same way. Nothing is read or handed out past the video's end.
//
// Threads: Claim, PCM, File and Pace come from the page sessions' request
// threads (through the frame server); Received, VideoAt, VideoEnds, Ended
// from the muxing task and the engine; Lost from the pool. A task of its
// own reads a WAV; `poke` tells the frame server to retry what waits.
#ifndef ENCODER_WEBCODECS_AUDIO_FEED_H_
#define ENCODER_WEBCODECS_AUDIO_FEED_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/task/signal.h"
#include "base/task/thread_annotations.h"
#include "encoder/audio/audio_source.h"
#include "encoder/input/frame.h"

namespace encoder::webcodecs {

inline constexpr int64_t kAudioAheadUs = 5'000'000;
inline constexpr int64_t kAudioPreRollUs = 80'000;

class AudioFeed {
 public:
  struct Answer {
    enum Kind { kWait, kOK, kEnd, kNotHolder };
    Kind kind = kWait;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: PCM samples (float32, little-endian, interleaved) or the
    // file's bytes; empty for none.
    ByteView body;
  };

  AudioFeed(std::shared_ptr<AudioSource> source, std::function<void()> poke);
  ~AudioFeed();
  AudioFeed(const AudioFeed&) = delete;
  AudioFeed& operator=(const AudioFeed&) = delete;

  const AudioSource& source() const { return *source_; }
  // Starts reading a WAV, once `poke` may be called.
  void Start();

  // What the page of browser `member` asks for.
  Answer Claim(int64_t member);
  Answer PCM(int64_t member, int64_t frame);
  Answer File(int64_t member);
  Answer Pace(int64_t member, int64_t us);

  // The packets received so far end at `end_us`.
  void Received(int64_t end_us);
  // The video being muxed, or waiting for its audio, is at `us`.
  void VideoAt(int64_t us);
  // The video ends at `us`: no sound past it is needed.
  void VideoEnds(int64_t us);
  // The audio track has ended: nothing more is handed out.
  void Ended();
  // Browser `member` is gone; if it held the audio, the next claim takes
  // it.
  void Lost(int64_t member);

 private:
  void read();
  int64_t frameAt(int64_t us) const;
  int64_t endFrame() const REQUIRES(mu_);
  bool wantMore() const REQUIRES(mu_);
  void trim() REQUIRES(mu_);

  const std::shared_ptr<AudioSource> source_;
  const std::function<void()> poke_;
  const int64_t rate_;
  const int channels_;
  base::Signal stop_;
  mutable base::Mutex mu_;
  std::condition_variable more_;  // the reader may read on
  int64_t holder_ GUARDED_BY(mu_) = -1;
  bool ended_ GUARDED_BY(mu_) = false;
  int64_t received_us_ GUARDED_BY(mu_) = 0;
  int64_t video_us_ GUARDED_BY(mu_) = 0;
  int64_t video_end_us_ GUARDED_BY(mu_) = -1;
  // The time a Pace request waits for, -1 for none: the video's moves
  // wake the server only once they let it go, not at every frame.
  int64_t pace_wanted_us_ GUARDED_BY(mu_) = -1;
  // The samples read and kept: frames [first_frame_, first_frame_ +
  // samples_.size() / channels_).
  std::deque<float> samples_ GUARDED_BY(mu_);
  int64_t first_frame_ GUARDED_BY(mu_) = 0;
  bool source_over_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread reader_;
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_AUDIO_FEED_H_
