// The frames the page has not asked for yet, cut into key-frame segments.
// Frames come in order from the frame queue; the page asks for frame n of
// segment s, several segments side by side, and each frame is handed out
// once. Thread-safe.
#ifndef ENCODER_WEBCODECS_FRAME_STORE_H_
#define ENCODER_WEBCODECS_FRAME_STORE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/task/signal.h"
#include "base/task/thread_annotations.h"
#include "encoder/input/byte_budget.h"
#include "encoder/input/frame.h"
#include "encoder/settings.h"

namespace encoder::webcodecs {

// How frames get their times: frame i at i / rate, or, without a rate, at
// the time its last byte was read, relative to the first frame.
struct FrameClock {
  std::optional<FrameRate> rate;
  int64_t key_interval_us = 1'000'000;
};

// The time of frame i in microseconds: round(i * 1e6 * den / num).
int64_t FrameTimeUs(int64_t i, const FrameRate& rate);

class FrameStore {
 public:
  // The frames held count against `budget`, when given, from Add to Take,
  // or with `keep` until their segment is forgotten.
  explicit FrameStore(FrameClock clock, ByteBudget* budget = nullptr,
                      bool keep = false)
      : clock_(clock), budget_(budget), keep_(keep) {}

  // The next frame of the input. Arrival times are kept to the millisecond
  // and strictly increase: a frame within the millisecond of the one before
  // moves on by one.
  void Add(FrameRecord frame);
  // The input is over (or cut short): segments still open end.
  void End();
  // The input ends before frame `index`, whose time is `time_us`: it and
  // the frames after it are dropped, also those of later segments, and the
  // video ends at `time_us`. Returns the segment that ends with the cut, or
  // -1 when the cut is before the first frame.
  int64_t CutBefore(int64_t index, int64_t time_us);
  // Whether segment s has a frame: nullopt while that is not known yet.
  std::optional<bool> SegmentExists(int64_t segment) const;
  // Segment s's number of frames once it is closed, else -1.
  int64_t SegmentFrames(int64_t segment) const;
  // Whether the next frame read may belong to segment s: it is the last
  // segment and still open, or, when there is none, the next to begin.
  bool Reading(int64_t segment) const;

  struct Answer {
    enum Kind { kWait, kFrame, kEnd, kGone } kind = kWait;
    FrameRecord frame;  // kFrame
    int64_t index = 0;
    int64_t time_us = 0;
    // kFrame: the segment's frames, once it is known (-1 before): the
    // page then asks for no frame past its end.
    int64_t segment_frames = -1;
  };
  // Frame n of segment s: the frame (let go by the store, unless it keeps
  // them), kEnd past the segment's end, kWait while that is not known yet,
  // kGone for a frame let go before.
  Answer Take(int64_t segment, int64_t n);
  // A store that keeps its frames lets go of segment s's: it is written,
  // and no browser will encode it again.
  void Forget(int64_t segment);

  // Waits until fewer than `n` frames are held, or `stop` closes (false);
  // a Take that hands out a frame wakes it.
  bool WaitHeldBelow(size_t n, const base::Signal& stop) const;
  // Wakes WaitHeldBelow to look again.
  void Poke() const;

  int64_t added() const;
  int64_t taken() const;
  size_t held() const;  // frames added and not taken yet
  // The end of the last frame's slot: the next frame's time at the rate, or
  // the last interval once more on arrival times.
  int64_t EndTimeUs() const;
  // The end of a video whose last frame is at `last_us` while frames after
  // it were read but never written: the next frame's time, or EndTimeUs()
  // when it is the last.
  int64_t EndAfterUs(int64_t last_us) const;

 private:
  struct Segment {
    int64_t first = 0, count = 0;
    int64_t start_us = 0;
    bool closed = false;
  };
  struct Held {
    FrameRecord frame;
    int64_t time_us = 0;
    bool taken = false;  // kept after it was handed out
  };
  const FrameClock clock_;
  ByteBudget* const budget_;
  // Frames stay until Forget: a segment whose browser was lost is encoded
  // again, and the input cannot be read twice.
  const bool keep_;
  mutable base::Mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Segment> segments_ GUARDED_BY(mu_);
  std::map<int64_t, Held> held_ GUARDED_BY(mu_);
  size_t untaken_ GUARDED_BY(mu_) = 0;
  int64_t added_ GUARDED_BY(mu_) = 0;
  int64_t cut_us_ GUARDED_BY(mu_) = -1;  // the video's end, once cut
  bool ended_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point first_at_ GUARDED_BY(mu_);
  int64_t last_us_ GUARDED_BY(mu_) = -1, before_last_us_ GUARDED_BY(mu_) = -1;
  // Every frame's arrival time, in order; the rate gives them without.
  std::vector<int64_t> arrivals_ GUARDED_BY(mu_);
  int64_t EndTimeUsLocked() const REQUIRES(mu_);
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_FRAME_STORE_H_
