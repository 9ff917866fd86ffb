#include "encoder/webm/segment_order.h"

#include <string>
#include <utility>

namespace encoder::webm {

SegmentOrder::SegmentOrder(Output& out, TrackInfo track)
    : mux_(out, track), slot_us_((track.frame_duration_ns + 500) / 1000) {}

base::Error SegmentOrder::fail(base::Error err) {
  if (!err_) err_ = std::move(err);
  // Nothing more is written: what is held is of no use.
  later_.clear();
  held_bytes_ = 0;
  return err_;
}

base::Error SegmentOrder::write(const Frame& frame) {
  if (base::Error err = mux_.AddFrame(frame)) return fail(err);
  current_has_frame_ = true;
  last_us_ = frame.timestamp_us;
  return {};
}

base::Error SegmentOrder::Add(int64_t segment, const Frame& frame) {
  if (err_) return err_;
  if (finished_)
    return fail(base::Error::New("frame after the end of the stream"));
  // Only an error needs the name: this runs for every frame.
  auto name = [segment] { return "segment " + std::to_string(segment); };
  if (segment < 0) {
    return fail(base::Error::New(name() + ": segments are numbered from 0"));
  }
  // Every segment before the current one has ended.
  if (segment < current_) {
    return fail(base::Error::New("frame for " + name() + " after its end"));
  }
  if (segment == current_) {
    if (!current_has_frame_ && !frame.key) {
      return fail(
          base::Error::New(name() + " does not begin with a key frame"));
    }
    return write(frame);
  }
  Held& held = later_[segment];
  if (held.ended) {
    return fail(base::Error::New("frame for " + name() + " after its end"));
  }
  // Refused now rather than when its turn comes, long after the cause.
  if (held.frames.empty() && !frame.key) {
    return fail(base::Error::New(name() + " does not begin with a key frame"));
  }
  held.frames.push_back({frame.timestamp_us, frame.key, std::string(frame.data),
                         std::string(frame.alpha)});
  const auto size =
      static_cast<int64_t>(frame.data.size() + frame.alpha.size());
  held.bytes += size;
  held_bytes_ += size;
  return {};
}

// The current segment has ended: on to the next, writing what is held.
base::Error SegmentOrder::nextSegment() {
  for (;;) {
    ++current_;
    current_has_frame_ = false;
    auto it = later_.find(current_);
    if (it == later_.end()) return {};
    Held held = std::move(it->second);
    later_.erase(it);
    held_bytes_ -= held.bytes;
    for (const HeldFrame& f : held.frames) {
      if (base::Error err = write({f.timestamp_us, f.key, f.data, f.alpha}))
        return err;
    }
    if (!held.ended) return {};
  }
}

base::Error SegmentOrder::EndSegment(int64_t segment) {
  if (err_) return err_;
  if (finished_) {
    return fail(base::Error::New("segment end after the end of the stream"));
  }
  const std::string name = "segment " + std::to_string(segment);
  if (segment < 0) {
    return fail(base::Error::New(name + ": segments are numbered from 0"));
  }
  if (segment < current_) {
    return fail(base::Error::New(name + " ended twice"));
  }
  if (segment == current_) return nextSegment();
  Held& held = later_[segment];
  if (held.ended) return fail(base::Error::New(name + " ended twice"));
  held.ended = true;
  return {};
}

void SegmentOrder::DropAfter(int64_t segment) {
  for (auto it = later_.upper_bound(segment); it != later_.end();) {
    held_bytes_ -= it->second.bytes;
    it = later_.erase(it);
  }
}

base::Error SegmentOrder::Finish(int64_t end_us) {
  if (finished_) return err_;
  finished_ = true;
  if (!err_ && (current_has_frame_ || !later_.empty())) {
    fail(base::Error::New("segment " + std::to_string(current_) +
                          " did not end"));
  }
  if (!err_) {
    if (base::Error err = mux_.Finish(end_us)) return fail(err);
    return {};
  }
  // The held frames are dropped (by fail), so the stream ends with the last
  // frame written; a muxer that failed keeps its error.
  (void)mux_.Finish(last_us_ + slot_us_);
  return err_;
}

}  // namespace encoder::webm
