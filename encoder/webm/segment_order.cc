#include "encoder/webm/segment_order.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace encoder::webm {
namespace {

// A packet's end saturates here, as StreamMs does.
constexpr int64_t kMaxUs = std::numeric_limits<int64_t>::max() - 500;

}  // namespace

SegmentOrder::SegmentOrder(Output& out, TrackInfo track)
    : mux_(out, track),
      slot_us_((track.frame_duration_ns + 500) / 1000),
      audio_(track.audio.has_value()) {}

base::Error SegmentOrder::fail(base::Error err) {
  if (!err_) err_ = std::move(err);
  // Nothing more is taken: what is held for later segments is of no use.
  for (const auto& [segment, held] : later_) held_bytes_ -= held.bytes;
  later_.clear();
  return err_;
}

base::Error SegmentOrder::muxFailed(base::Error err) {
  fail(std::move(err));
  waiting_.clear();
  held_bytes_ = 0;
  return err_;
}

bool SegmentOrder::covers(int64_t us) const {
  return !audio_ || audio_ended_ || StreamMs(us) <= audio_ms_;
}

base::Error SegmentOrder::writeNow(const Frame& frame) {
  if (base::Error err = mux_.AddFrame(frame)) return muxFailed(err);
  last_us_ = frame.timestamp_us;
  return {};
}

void SegmentOrder::wait(int64_t segment, HeldFrame&& frame) {
  held_bytes_ += frame.bytes();
  waiting_.push_back({segment, std::move(frame)});
}

base::Error SegmentOrder::write(int64_t segment, const Frame& frame,
                                HeldFrame* held) {
  if (segment == current_) current_has_frame_ = true;
  if (waiting_.empty() && covers(frame.timestamp_us)) return writeNow(frame);
  wait(segment,
       held ? std::move(*held)
            : HeldFrame{frame.timestamp_us, frame.key, std::string(frame.data),
                        std::string(frame.alpha)});
  return {};
}

base::Error SegmentOrder::writeCovered() {
  while (!waiting_.empty() && covers(waiting_.front().frame.timestamp_us)) {
    const HeldFrame& f = waiting_.front().frame;
    if (base::Error err = writeNow({f.timestamp_us, f.key, f.data, f.alpha}))
      return err;
    held_bytes_ -= f.bytes();
    waiting_.pop_front();
  }
  return {};
}

base::Error SegmentOrder::AddAudio(const AudioPacket& packet) {
  if (err_) return err_;
  if (finished_) {
    return fail(base::Error::New("audio packet after the end of the stream"));
  }
  if (base::Error err = mux_.AddAudio(packet)) return muxFailed(err);
  // The next packet begins where this one ends. The times are the
  // caller's, so the sum saturates; the muxer took `ts`, so it is not
  // negative.
  const int64_t ts = packet.timestamp_us;
  const int64_t end =
      ts >= kMaxUs
          ? kMaxUs
          : ts + std::clamp<int64_t>(packet.duration_us, 0, kMaxUs - ts);
  audio_ms_ = std::max(audio_ms_, StreamMs(end));
  return writeCovered();
}

base::Error SegmentOrder::EndAudio(int64_t discard_padding_ns) {
  if (err_) return err_;
  if (base::Error err = mux_.EndAudio(discard_padding_ns)) {
    return muxFailed(err);
  }
  audio_ended_ = true;
  return writeCovered();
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
    return write(segment, frame);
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
    for (HeldFrame& f : held.frames) {
      if (base::Error err =
              write(current_, {f.timestamp_us, f.key, f.data, f.alpha}, &f)) {
        return err;
      }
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
  // The frames waiting are in stream order, so those of later segments
  // are the last.
  while (!waiting_.empty() && waiting_.back().segment > segment) {
    held_bytes_ -= waiting_.back().frame.bytes();
    waiting_.pop_back();
  }
}

base::Error SegmentOrder::Finish(int64_t end_us) {
  if (finished_) return err_;
  finished_ = true;
  if (!err_ && (current_has_frame_ || !later_.empty())) {
    fail(base::Error::New("segment " + std::to_string(current_) +
                          " did not end"));
  }
  // The frames waiting are in order: ending the audio lets them out.
  if (!waiting_.empty()) {
    base::Error err = mux_.EndAudio(0);
    if (!err) {
      audio_ended_ = true;
      err = writeCovered();
    }
    if (err) return muxFailed(err);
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
