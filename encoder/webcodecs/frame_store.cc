/*
 * Gives each added frame a time, groups frames into segments by that time, and keeps them in a map
 * under their input-wide index until Take, CutBefore or Forget removes them. A segment stores just
 * its first index and a count, so Take looks up first + n and reads a missing entry as a frame
 * already let go. The class's public methods lock mu_, and those that remove frames also notify
 * changed_, on which WaitHeldBelow sleeps.
 */
#include "encoder/webcodecs/frame_store.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace encoder::webcodecs {

// Each time is computed from the index, not from the time before, so rounding errors don't add up:
// at 30000/1001, frames 1 and 2 fall at 33,367 and 66,733. rate.num must not be zero.
int64_t FrameTimeUs(int64_t i, const FrameRate& rate) {
  // Rounded on doubles: exact while i * 1e6 * den stays below 2^53.
  return static_cast<int64_t>(
      std::floor(static_cast<double>(i) * 1e6 * static_cast<double>(rate.den) /
                     static_cast<double>(rate.num) +
                 0.5));
}

void FrameStore::Add(FrameRecord frame) {
  base::MutexLock lock(mu_);
  // CutBefore sets ended_ too, so a feeder still running cannot add frames behind a cut.
  if (ended_) return;
  const int64_t i = added_++;
  int64_t t;
  if (clock_.rate) {
    t = FrameTimeUs(i, *clock_.rate);
  } else {
    if (i == 0) first_at_ = frame.data.read_at();
    const auto since = frame.data.read_at() - first_at_;
    int64_t ms = std::chrono::round<std::chrono::milliseconds>(since).count();
    if (ms < 0) ms = 0;
    // With the last frame at 11,000 us, a read at 11.2 ms rounds to 11 and becomes 12. EndAfterUs
    // needs this strict order for its binary search.
    if (last_us_ >= 0 && ms * 1000 <= last_us_) ms = last_us_ / 1000 + 1;
    t = ms * 1000;
    arrivals_.push_back(t);
  }
  before_last_us_ = last_us_;
  last_us_ = t;
  // The interval counts from the segment's own first frame, not on a fixed grid: at 10 fps and
  // 250,000 us, segments start at 0, 300,000 and 600,000.
  if (segments_.empty() ||
      t - segments_.back().start_us >= clock_.key_interval_us) {
    if (!segments_.empty()) segments_.back().closed = true;
    segments_.push_back({i, 0, t, false});
  }
  ++segments_.back().count;
  // The size is read before the next line moves the frame away.
  if (budget_) budget_->Add(frame.data.held());
  held_.emplace(i, Held{std::move(frame), t});
  ++untaken_;
}

void FrameStore::End() {
  base::MutexLock lock(mu_);
  ended_ = true;
  if (!segments_.empty()) segments_.back().closed = true;
}

FrameStore::Answer FrameStore::Take(int64_t segment, int64_t n) {
  base::MutexLock lock(mu_);
  Answer a;
  if (segment < 0 || n < 0) {
    a.kind = Answer::kGone;
    return a;
  }
  if (static_cast<size_t>(segment) >= segments_.size()) {
    a.kind = ended_ ? Answer::kEnd : Answer::kWait;
    return a;
  }
  const Segment& s = segments_[static_cast<size_t>(segment)];
  // Checked before the lookup, since first + n would otherwise reach into the next segment's
  // frames.
  if (n >= s.count) {
    a.kind = s.closed ? Answer::kEnd : Answer::kWait;
    return a;
  }
  auto it = held_.find(s.first + n);
  if (it == held_.end()) {
    a.kind = Answer::kGone;
    return a;
  }
  a.kind = Answer::kFrame;
  a.index = it->first;
  a.time_us = it->second.time_us;
  if (s.closed) a.segment_frames = s.count;
  // A kept frame can be taken again, but leaves the untaken count once.
  if (!it->second.taken) --untaken_;
  if (keep_) {
    a.frame = it->second.frame;  // shares the bytes
    it->second.taken = true;
  } else {
    a.frame = std::move(it->second.frame);
    held_.erase(it);
    if (budget_) budget_->Release(a.frame.data.held());
  }
  // A feeder held below a number of frames may go on.
  changed_.notify_all();
  return a;
}

int64_t FrameStore::CutBefore(int64_t index, int64_t time_us) {
  base::MutexLock lock(mu_);
  ended_ = true;
  added_ = std::min(added_, index);
  cut_us_ = time_us;
  // With segments starting at frames 0, 3 and 6, a cut at 4 drops the last and leaves the second
  // one frame; a cut at 3 drops both and returns 0.
  while (!segments_.empty() && segments_.back().first >= index) {
    segments_.pop_back();
  }
  int64_t cut = -1;
  if (!segments_.empty()) {
    Segment& last = segments_.back();
    last.count = std::min(last.count, index - last.first);
    last.closed = true;
    cut = static_cast<int64_t>(segments_.size()) - 1;
  }
  for (auto it = held_.lower_bound(index); it != held_.end();) {
    if (budget_) budget_->Release(it->second.frame.data.held());
    if (!it->second.taken) --untaken_;
    it = held_.erase(it);
  }
  changed_.notify_all();
  return cut;
}

// The segment's entry stays, so later segments keep their numbers and a Take of its frames gives
// kGone.
void FrameStore::Forget(int64_t segment) {
  base::MutexLock lock(mu_);
  if (segment < 0 || static_cast<size_t>(segment) >= segments_.size()) return;
  const Segment& s = segments_[static_cast<size_t>(segment)];
  auto it = held_.lower_bound(s.first);
  while (it != held_.end() && it->first < s.first + s.count) {
    if (budget_) budget_->Release(it->second.frame.data.held());
    if (!it->second.taken) --untaken_;
    it = held_.erase(it);
  }
  changed_.notify_all();
}

std::optional<bool> FrameStore::SegmentExists(int64_t segment) const {
  base::MutexLock lock(mu_);
  if (segment >= 0 && static_cast<size_t>(segment) < segments_.size()) {
    return true;
  }
  if (ended_) return false;
  return std::nullopt;
}

int64_t FrameStore::SegmentFrames(int64_t segment) const {
  base::MutexLock lock(mu_);
  if (segment < 0 || static_cast<size_t>(segment) >= segments_.size()) {
    return -1;
  }
  const Segment& s = segments_[static_cast<size_t>(segment)];
  return s.closed ? s.count : -1;
}

bool FrameStore::Reading(int64_t segment) const {
  base::MutexLock lock(mu_);
  if (ended_) return false;
  const int64_t n = static_cast<int64_t>(segments_.size());
  if (n > 0 && !segments_.back().closed) return segment == n - 1;
  return segment == n;
}

bool FrameStore::WaitHeldBelow(size_t n, const base::Signal& stop) const {
  // Poke locks mu_, so the watch is made before this thread locks it and destroyed after it is
  // released.
  base::Watch wake = stop.OnClose([this] { Poke(); });
  base::MutexLock lock(mu_);
  lock.Wait(changed_,
            [&]() REQUIRES(mu_) { return untaken_ < n || stop.Closed(); });
  return untaken_ < n && !stop.Closed();
}

void FrameStore::Poke() const {
  // Without the lock, a stop closing between the waiter's check and its sleep could go unnoticed.
  base::MutexLock lock(mu_);
  changed_.notify_all();
}

int64_t FrameStore::added() const {
  base::MutexLock lock(mu_);
  return added_;
}

int64_t FrameStore::taken() const {
  base::MutexLock lock(mu_);
  // Frames that Forget dropped untaken count as taken here.
  return added_ - static_cast<int64_t>(untaken_);
}

size_t FrameStore::held() const {
  base::MutexLock lock(mu_);
  return untaken_;
}

int64_t FrameStore::EndTimeUs() const {
  base::MutexLock lock(mu_);
  return EndTimeUsLocked();
}

int64_t FrameStore::EndAfterUs(int64_t last_us) const {
  base::MutexLock lock(mu_);
  const int64_t end = EndTimeUsLocked();
  int64_t next = end;
  if (clock_.rate) {
    // The first frame later than last_us: its index from the rate, then
    // mended for the rounding of FrameTimeUs.
    const FrameRate& r = *clock_.rate;
    // At 30 fps, 33,333 gives 0.99999, so i starts at 0 and the second loop moves it to 2, at
    // 66,667.
    int64_t i = static_cast<int64_t>(static_cast<double>(last_us) * r.num /
                                     (1e6 * static_cast<double>(r.den)));
    while (i > 0 && FrameTimeUs(i - 1, r) > last_us) --i;
    while (FrameTimeUs(i, r) <= last_us) ++i;
    if (i < added_) next = FrameTimeUs(i, r);
  } else {
    // CutBefore leaves arrivals_ whole, so the check against added_ keeps out the times of frames
    // it dropped.
    auto it = std::upper_bound(arrivals_.begin(), arrivals_.end(), last_us);
    if (it != arrivals_.end() &&
        it - arrivals_.begin() < static_cast<std::ptrdiff_t>(added_)) {
      next = *it;
    }
  }
  return std::min(next, end);
}

int64_t FrameStore::EndTimeUsLocked() const {
  if (cut_us_ >= 0) return cut_us_;
  if (clock_.rate) return FrameTimeUs(added_, *clock_.rate);
  if (last_us_ < 0) return 0;
  // One frame alone lasts a thirtieth of a second.
  const int64_t interval =
      before_last_us_ >= 0 ? last_us_ - before_last_us_ : 33'333;
  return last_us_ + interval;
}

}  // namespace encoder::webcodecs
