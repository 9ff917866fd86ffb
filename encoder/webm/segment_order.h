// Writes key-frame segments that are encoded side by side, in order.
//
// The encoder cuts the video into segments, runs of frames of about a
// second that each begin with a key frame (not the WebM Segment element),
// and encodes several at once; their frames therefore arrive interleaved,
// though each segment's own frames arrive in order. Segments are numbered
// from 0 consecutively. Frames of the segment being written go straight to
// the muxer; those of later segments are held, copied, until every segment
// before theirs has ended, so the muxer sees the frames in stream order.
#ifndef ENCODER_WEBM_SEGMENT_ORDER_H_
#define ENCODER_WEBM_SEGMENT_ORDER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/task/error.h"
#include "encoder/webm/muxer.h"

namespace encoder::webm {

// After an error every later call returns it.
class SegmentOrder {
 public:
  SegmentOrder(Output& out, TrackInfo track);

  // A frame of `segment`. A segment's first frame must be a key frame; a
  // frame for a segment that has ended is an error. The muxer's own rules
  // (times that increase across the whole stream) apply when the frame is
  // written, so a held frame's refusal comes out of the call that wrote it.
  base::Error Add(int64_t segment, const Frame& frame);

  // `segment` has no more frames; one that had none is passed over. When
  // the segment being written ends, every held segment after it that has
  // ended is written, in order, then the held frames of the first that has
  // not, whose frames from then on go straight to the muxer.
  base::Error EndSegment(int64_t segment);

  // Finishes the stream (Muxer::Finish with `end_us`). Every segment that
  // got a frame or an end, and every one before it, must have ended. If one
  // has not, this returns an error naming the first such and still
  // finishes the stream with the frames written so far: held frames are
  // dropped and the Duration ends with the last written frame's slot
  // rather than at `end_us`. It does the same after an earlier error of an
  // out-of-order call; after an error of the muxer's the stream stays as
  // the muxer left it, a readable prefix.
  base::Error Finish(int64_t end_us);

  // Drops what is held for the segments after `segment`, which will not be
  // written: the stream is to end with `segment`.
  void DropAfter(int64_t segment);

  // Bytes of the frames held for later segments, alpha frames included, for
  // the caller to bound.
  int64_t held_bytes() const { return held_bytes_; }
  // The segment being written: every one before it has ended.
  int64_t current() const { return current_; }
  // Frames written to the stream.
  int64_t frames() const { return mux_.frames(); }
  // The time of the last frame written; 0 before the first.
  int64_t last_us() const { return last_us_; }

 private:
  struct HeldFrame {
    int64_t timestamp_us;
    bool key;
    std::string data;
    std::string alpha;
  };
  struct Held {
    std::vector<HeldFrame> frames;
    int64_t bytes = 0;
    bool ended = false;
  };

  base::Error write(const Frame& frame);
  base::Error nextSegment();
  base::Error fail(base::Error err);

  Muxer mux_;
  const int64_t slot_us_;  // a frame's duration, 0 when unknown
  base::Error err_;
  bool finished_ = false;
  int64_t current_ = 0;  // the segment being written
  bool current_has_frame_ = false;
  int64_t last_us_ = 0;            // of the last frame written
  std::map<int64_t, Held> later_;  // segments after current_ heard of
  int64_t held_bytes_ = 0;
};

}  // namespace encoder::webm

#endif  // ENCODER_WEBM_SEGMENT_ORDER_H_
