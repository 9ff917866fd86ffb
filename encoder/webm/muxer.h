// A WebM muxer for one VP9 or AV1 track: encoded frames in, a WebM stream
// out.
// Clusters of about a second begin at key frames and are written whole as
// they close. On an output that can be rewritten it also writes the index
// (Cues) at the end and fixes the segment's size, its Duration and the
// SeekHead in place, so the file is seekable; on any other output it writes
// a live stream of unknown size. Either way, what has been written so far is
// a stream a player can read.
//
// An AV1 track takes each frame as the encoder's temporal unit, OBUs with
// size fields: its blocks leave the temporal delimiters out, a key frame's
// carries the sequence header, and the track's CodecPrivate is the av1C
// record made from the first key frame's sequence header (av1.h).
//
// A track with alpha carries it as a second VP9 stream: each colour frame
// goes out as a BlockGroup whose BlockAdditions hold the alpha frame (ID 1).
// A BlockGroup has no key flag, so a frame that is not a key frame names the
// frame before it in a ReferenceBlock. Without alpha, frames are
// SimpleBlocks.
//
// An Opus track (A_OPUS) can go beside the video, as track 2. Its packets
// are held until the cluster whose time span holds them is written, and go
// into it in time order with the video's blocks, audio first at equal
// times. Clusters still begin at video frames, so the audio has to be there
// in time. The contract with the caller: before adding a video frame at T
// that starts a cluster (a key frame a second or more after the open
// cluster's start, or a frame its offsets cannot reach), add every audio
// packet before T, and if the audio ends before T, end it (EndAudio) too;
// doing so before every frame is always enough. A cluster written is final:
// a packet older than its end is refused, as is EndAudio with padding once
// the last packet is written. Audio that no cluster of the video's offsets
// can reach (before the first frame, or across a gap of more than 32.767 s)
// goes into clusters of its own, without Cues. The track ends with the
// video: a packet plays from its time less the CodecDelay, so at Finish the
// packets that would play from the end on are dropped, and the last one
// kept discards what runs past it. Every audio block is a key SimpleBlock
// but a last one with DiscardPadding, which goes in a BlockGroup. frames()
// and the Cues count and point at video only.
#ifndef ENCODER_WEBM_MUXER_H_
#define ENCODER_WEBM_MUXER_H_

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task/error.h"
#include "encoder/webm/colour.h"
#include "encoder/webm/ebml.h"

namespace encoder::webm {

// Where the stream goes.
class Output {
 public:
  virtual ~Output() = default;
  virtual base::Error Write(std::string_view bytes) = 0;
  // Whether WriteAt can change bytes already written.
  virtual bool Seekable() const = 0;
  // Overwrites bytes at `pos`, counted from the first byte this output got.
  virtual base::Error WriteAt(int64_t pos, std::string_view bytes) = 0;
};

// A file descriptor: seekable when it is a regular file opened without
// O_APPEND at a known offset, which is where the stream begins.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd);
  base::Error Write(std::string_view bytes) override;
  bool Seekable() const override { return start_ >= 0; }
  base::Error WriteAt(int64_t pos, std::string_view bytes) override;
  // Cuts the stream back to its first `size` bytes; later writes go on
  // from there.
  base::Error Truncate(int64_t size);

 private:
  int fd_;
  int64_t start_ = -1;
};

enum class VideoCodec { kVP9, kAV1 };

struct AudioTrack {
  // The Opus encoder's identification header: the track's CodecPrivate,
  // whose channel count and pre-skip (the CodecDelay) the track carries.
  std::string opus_head;
};

// The samples an Opus decoder puts before the input's first, in ns, from
// the encoder's OpusHead (its pre-skip); 0 for anything but an OpusHead.
int64_t OpusCodecDelayNs(std::string_view opus_head);

struct TrackInfo {
  int64_t width = 0;
  int64_t height = 0;
  int64_t frame_duration_ns = 0;  // DefaultDuration; 0 leaves it out
  // Written as the track's Colour when set; each code must fit in a byte.
  std::optional<Colour> colour;
  // Frames carry an alpha stream: the Video says so (AlphaMode 1) and every
  // frame is written as a BlockGroup. VP9 only.
  bool alpha = false;
  VideoCodec codec = VideoCodec::kVP9;
  // An Opus track beside the video.
  std::optional<AudioTrack> audio;
};

struct Frame {
  int64_t timestamp_us = 0;
  bool key = false;
  std::string_view data;
  // The alpha stream's frame for this one, on a track with alpha; empty
  // writes the frame without it.
  std::string_view alpha;
};

struct AudioPacket {
  int64_t timestamp_us = 0;
  std::string_view data;
  // How long it plays, so that Finish can cut a packet that runs past the
  // video's end; 0 leaves it whole.
  int64_t duration_us = 0;
};

// Timestamps are stored in milliseconds, the stream's clock.
inline constexpr int64_t kTimecodeScaleNs = 1'000'000;

// Microseconds as the stream's milliseconds, rounded to the nearest; a time
// too late to round saturates.
inline constexpr int64_t StreamMs(int64_t us) {
  constexpr int64_t kLatest = std::numeric_limits<int64_t>::max() - 500;
  return ((us < kLatest ? us : kLatest) + 500) / 1000;
}
inline constexpr int64_t kClusterMs = 1000;

class Muxer {
 public:
  Muxer(Output& out, TrackInfo track);

  // The first frame writes the stream's head and must be a key frame;
  // timestamps, in milliseconds, must increase. After an error every later
  // call returns it.
  base::Error AddFrame(const Frame& frame);

  // An Opus packet, copied until its cluster is written; its timestamp, in
  // milliseconds, must increase. Errors stay as AddFrame's do.
  base::Error AddAudio(const AudioPacket& packet);
  // The audio has no more packets; the last one's final
  // `discard_padding_ns` are not to be played (its DiscardPadding).
  base::Error EndAudio(int64_t discard_padding_ns);

  // Writes the last cluster and, on a seekable output, the index, the
  // segment's size, the Duration (`end_us`, the end of the last frame's
  // slot) and the SeekHead. Nothing is written for a stream without frames.
  base::Error Finish(int64_t end_us);

  // Video frames taken.
  int64_t frames() const { return frames_; }

 private:
  base::Error WriteHead();
  // An AV1 frame as its block holds it; the first key frame's sequence
  // header becomes the track's.
  base::Result<std::string_view> av1Block(const Frame& frame);
  // Writes the open cluster with the audio before `next_ms`, then the
  // audio before it that the cluster's offsets cannot reach.
  base::Error CloseCluster(int64_t next_ms);
  base::Error WriteCluster(int64_t ms, std::string_view blocks, bool cue);
  // Moves the held audio before `before_ms` that a cluster at `cluster_ms`
  // can hold into `out`, as its blocks.
  void PutAudioBefore(std::string& out, int64_t cluster_ms, int64_t before_ms);
  // At the end at `end_ms`: drops the audio that would play from then on
  // and gives the last packet kept the padding that cuts it there.
  void EndAudioAt(int64_t end_ms);
  void PutBlockGroup(const Frame& frame, int64_t offset, int64_t ms);
  base::Error Put(std::string_view bytes);
  base::Error Fail(base::Error err);

  Output& out_;
  const TrackInfo track_;
  const bool seekable_;
  base::Error err_;
  bool finished_ = false;
  int64_t pos_ = 0;           // bytes written
  int64_t segment_data_ = 0;  // where the segment's content begins
  int64_t seek_head_at_ = 0, duration_at_ = 0;
  int64_t info_at_ = 0, tracks_at_ = 0;  // relative to segment_data_
  int64_t frames_ = 0;
  int64_t last_ms_ = -1;
  // The open cluster: its time, whether it began with a key frame, and its
  // blocks.
  int64_t cluster_ms_ = 0;
  bool cluster_key_ = false;
  std::string blocks_;
  // Each of its video blocks: its time and where its bytes end in blocks_.
  struct VideoBlock {
    int64_t ms;
    size_t end;
  };
  std::vector<VideoBlock> video_;
  // The audio not yet written, in time order.
  struct HeldAudio {
    int64_t us, ms, duration_us;
    std::string data;
  };
  std::deque<HeldAudio> audio_;
  int64_t audio_last_ms_ = -1;
  int64_t audio_floor_ms_ = 0;  // the audio before it is written
  bool audio_ended_ = false;
  int64_t discard_padding_ns_ = 0;  // of the last packet, once ended
  int64_t codec_delay_ns_ = 0;
  std::vector<CuePoint> cues_;  // the video's key-frame clusters
  // AV1: the sequence header, its av1C record, and room for a block that
  // had to be rebuilt.
  std::string sequence_header_, codec_private_, scratch_;
};

}  // namespace encoder::webm

#endif  // ENCODER_WEBM_MUXER_H_
