// Writes key-frame segments that are encoded side by side, in order.
//
// The encoder cuts the video into segments, runs of frames of about a
// second that each begin with a key frame (not the WebM Segment element),
// and encodes several at once; their frames therefore arrive interleaved,
// though each segment's own frames arrive in order. Segments are numbered
// from 0 consecutively. Frames of the segment being written go straight to
// the muxer; those of later segments are held, copied, until every segment
// before theirs has ended, so the muxer sees the frames in stream order.
//
// A track with audio takes the Opus packets too, which arrive on their own
// and pass straight to the muxer. The muxer needs every packet before a
// frame that begins a cluster to be there first, so a frame in stream
// order then also waits, copied, until the audio covers it: until the audio
// has ended, or the last packet's end (its time plus its duration) reaches
// the frame's millisecond, the stream's clock, rounded as the muxer rounds.
// That is enough while no packet begins before the one before it ends; a
// gap between packets does no harm. Every frame after a waiting one
// waits behind it, in order; the packets that cover them write them. The
// waiting sits behind the ordering, in front of the muxer: segments still
// end and advance while frames wait. A frame at 0 ms never waits, as no
// packet can come before it. Without audio no frame waits.
#ifndef ENCODER_WEBM_SEGMENT_ORDER_H_
#define ENCODER_WEBM_SEGMENT_ORDER_H_

#include <cstdint>
#include <deque>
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
  // written, so the refusal of a frame that was held, or waited for the
  // audio, comes out of the call that wrote it.
  base::Error Add(int64_t segment, const Frame& frame);

  // An audio packet, for the muxer (Muxer::AddAudio), then the frames
  // waiting that it covers.
  base::Error AddAudio(const AudioPacket& packet);
  // The audio has ended (Muxer::EndAudio): every frame waiting is written.
  base::Error EndAudio(int64_t discard_padding_ns);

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
  // the muxer left it, a readable prefix. Frames still waiting for audio
  // that has not ended are written first, after ending the audio with no
  // padding (EndAudio(0)): an EndAudio after Finish is too late to pad.
  base::Error Finish(int64_t end_us);

  // Drops what is held, or waits for the audio, of the segments after
  // `segment`, which will not be written: the stream is to end with
  // `segment`.
  void DropAfter(int64_t segment);

  // Bytes of the frames held for later segments or waiting for the audio,
  // alpha frames included, for the caller to bound.
  int64_t held_bytes() const { return held_bytes_; }
  // The segment being written: every one before it has ended. Its frames,
  // and those of segments before it, may still wait for the audio.
  int64_t current() const { return current_; }
  // Frames written to the stream.
  int64_t frames() const { return mux_.frames(); }
  // The time of the last frame written; 0 before the first.
  int64_t last_us() const { return last_us_; }
  // The time of the first frame waiting for the audio, which the audio has
  // to reach for it to be written; -1 when none waits.
  int64_t audio_wanted_us() const {
    return waiting_.empty() ? -1 : waiting_.front().frame.timestamp_us;
  }
  bool audio_ended() const { return audio_ended_; }

 private:
  struct HeldFrame {
    int64_t timestamp_us;
    bool key;
    std::string data;
    std::string alpha;
    int64_t bytes() const {
      return static_cast<int64_t>(data.size() + alpha.size());
    }
  };
  struct Held {
    std::vector<HeldFrame> frames;
    int64_t bytes = 0;
    bool ended = false;
  };

  // A frame waiting for the audio, and the segment it is of.
  struct Waiting {
    int64_t segment;
    HeldFrame frame;
  };

  // Writes a frame in stream order, or keeps it waiting for the audio.
  // `held`, when given, is the frame's own copy, moved in if it waits.
  base::Error write(int64_t segment, const Frame& frame,
                    HeldFrame* held = nullptr);
  base::Error writeNow(const Frame& frame);
  // Whether the audio has come far enough for a frame at `us`.
  bool covers(int64_t us) const;
  void wait(int64_t segment, HeldFrame&& frame);
  // Writes the frames waiting that the audio now covers.
  base::Error writeCovered();
  base::Error nextSegment();
  // An out-of-order call: what is held for later segments is dropped, but
  // the frames waiting are in order and Finish still writes them.
  base::Error fail(base::Error err);
  // The muxer refused: nothing more can be written.
  base::Error muxFailed(base::Error err);

  Muxer mux_;
  const int64_t slot_us_;  // a frame's duration, 0 when unknown
  base::Error err_;
  bool finished_ = false;
  int64_t current_ = 0;  // the segment being written
  bool current_has_frame_ = false;
  int64_t last_us_ = 0;            // of the last frame written
  std::map<int64_t, Held> later_;  // segments after current_ heard of
  int64_t held_bytes_ = 0;         // of later_ and waiting_
  const bool audio_;               // the track has audio
  bool audio_ended_ = false;
  // The millisecond the audio has reached: no packet to come is before it.
  int64_t audio_ms_ = 0;
  std::deque<Waiting> waiting_;  // in stream order
};

}  // namespace encoder::webm

#endif  // ENCODER_WEBM_SEGMENT_ORDER_H_
