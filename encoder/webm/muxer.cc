#include "encoder/webm/muxer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "encoder/webm/av1.h"
#include "encoder/webm/ebml.h"

namespace encoder::webm {
namespace {

constexpr char kApp[] = "oxl-encoder";
constexpr uint64_t kTrack = 1;
constexpr uint64_t kAudioTrack = 2;
// Opus decodes at 48 kHz whatever the input's rate; after a seek its
// decoder needs 80 ms of audio before its output is right.
constexpr int64_t kOpusRate = 48000;
constexpr uint64_t kSeekPreRollNs = 80'000'000;
// The BlockAddID under which a frame's alpha stream goes.
constexpr uint64_t kAlphaAddID = 1;
// Duration, a Void of the same size until it is known: 2 + 1 + 8.
constexpr size_t kDurationBytes = 11;

// Blocks carry their time as a signed 16-bit offset from the cluster's.
constexpr int64_t kMaxBlockOffsetMs = std::numeric_limits<int16_t>::max();

// A SimpleBlock or a Block of a track: its head, its time relative to the
// cluster's, its flags and the frame.
void putBlock(std::string& out, uint32_t id, uint64_t track,
              std::string_view data, int64_t offset, uint8_t flags) {
  PutID(out, id);
  PutSize(out, 4 + data.size());
  out.push_back(static_cast<char>(0x80 | track));  // track number, vint
  out.push_back(static_cast<char>((offset >> 8) & 0xFF));
  out.push_back(static_cast<char>(offset & 0xFF));
  out.push_back(static_cast<char>(flags));
  out.append(data);
}

// A negative code would go out as a huge unsigned one.
base::Error checkColour(const Colour& c) {
  for (int code : {c.matrix, c.range, c.transfer, c.primaries}) {
    if (code < 0 || code > 255) {
      return base::Error::New("colour code " + std::to_string(code) +
                              " out of range");
    }
  }
  return {};
}

// The track takes its channels and pre-skip from the header.
base::Error checkOpusHead(std::string_view h) {
  if (h.size() < 19 || !h.starts_with("OpusHead") || h[9] == 0) {
    return base::Error::New("audio track: not an OpusHead");
  }
  return {};
}

std::string audioEntry(std::string_view head) {
  const auto channels = static_cast<uint8_t>(head[9]);
  std::string audio, entry;
  PutFloat(audio, kSamplingFrequency, static_cast<double>(kOpusRate));
  PutUint(audio, kChannels, channels);
  PutUint(entry, kTrackNumber, kAudioTrack);
  PutUint(entry, kTrackUID, kAudioTrack);
  PutUint(entry, kTrackType, 2);  // audio
  PutUint(entry, kFlagLacing, 0);
  PutString(entry, kCodecID, "A_OPUS");
  PutString(entry, kCodecPrivate, head);
  PutUint(entry, kCodecDelay, static_cast<uint64_t>(OpusCodecDelayNs(head)));
  PutUint(entry, kSeekPreRoll, kSeekPreRollNs);
  PutMaster(entry, kAudio, audio);
  return entry;
}

}  // namespace

int64_t OpusCodecDelayNs(std::string_view head) {
  if (checkOpusHead(head)) return 0;
  const int64_t pre_skip =
      static_cast<uint8_t>(head[10]) | (static_cast<uint8_t>(head[11]) << 8);
  return (pre_skip * 1'000'000'000 + kOpusRate / 2) / kOpusRate;
}

FdOutput::FdOutput(int fd) : fd_(fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int flags = ::fcntl(fd, F_GETFL);
  // pwrite on an O_APPEND descriptor appends instead of overwriting.
  if (flags < 0 || (flags & O_APPEND)) return;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at >= 0) start_ = at;
}

base::Error FdOutput::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return base::Error::New("write output: " +
                              std::string(std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error FdOutput::WriteAt(int64_t pos, std::string_view bytes) {
  if (start_ < 0) return base::Error::New("output is not seekable");
  off_t at = static_cast<off_t>(start_ + pos);
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return base::Error::New("rewrite output: " +
                              std::string(std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

base::Error FdOutput::Truncate(int64_t size) {
  if (start_ < 0) return base::Error::New("output is not seekable");
  const off_t at = static_cast<off_t>(start_ + size);
  if (::ftruncate(fd_, at) != 0 || ::lseek(fd_, at, SEEK_SET) != at) {
    return base::Error::New("cut output: " + std::string(std::strerror(errno)));
  }
  return {};
}

Muxer::Muxer(Output& out, TrackInfo track)
    : out_(out), track_(track), seekable_(out.Seekable()) {}

base::Error Muxer::Fail(base::Error err) {
  if (!err_) err_ = std::move(err);
  return err_;
}

base::Error Muxer::Put(std::string_view bytes) {
  if (base::Error err = out_.Write(bytes)) return Fail(err);
  pos_ += static_cast<int64_t>(bytes.size());
  return {};
}

base::Error Muxer::WriteHead() {
  std::string head, body;
  PutUint(body, kEBMLVersion, 1);
  PutUint(body, kEBMLReadVersion, 1);
  PutUint(body, kEBMLMaxIDLength, 4);
  PutUint(body, kEBMLMaxSizeLength, 8);
  PutString(body, kDocType, "webm");
  PutUint(body, kDocTypeVersion, 4);
  PutUint(body, kDocTypeReadVersion, 2);
  PutMaster(head, kEBML, body);
  // The segment's size is unknown until the end; a seekable output gets it
  // then, so a stream cut short still reads as a live one.
  PutID(head, kSegment);
  PutSize8(head, kUnknownSize);
  segment_data_ = static_cast<int64_t>(head.size());

  std::string info, tracks;
  body.clear();
  PutUint(body, kTimecodeScale, kTimecodeScaleNs);
  PutString(body, kMuxingApp, kApp);
  PutString(body, kWritingApp, kApp);
  if (seekable_) PutVoid(body, kDurationBytes);
  PutMaster(info, kInfo, body);

  std::string video, entry;
  PutUint(video, kPixelWidth, static_cast<uint64_t>(track_.width));
  PutUint(video, kPixelHeight, static_cast<uint64_t>(track_.height));
  if (track_.alpha) PutUint(video, kAlphaMode, 1);
  if (track_.colour) {
    const Colour& c = *track_.colour;
    std::string colour;
    PutUint(colour, kMatrixCoefficients, static_cast<uint64_t>(c.matrix));
    PutUint(colour, kRange, static_cast<uint64_t>(c.range));
    PutUint(colour, kTransferCharacteristics,
            static_cast<uint64_t>(c.transfer));
    PutUint(colour, kPrimaries, static_cast<uint64_t>(c.primaries));
    PutMaster(video, kColour, colour);
  }
  PutUint(entry, kTrackNumber, kTrack);
  PutUint(entry, kTrackUID, kTrack);
  PutUint(entry, kTrackType, 1);  // video
  PutUint(entry, kFlagLacing, 0);
  const bool av1 = track_.codec == VideoCodec::kAV1;
  PutString(entry, kCodecID, av1 ? "V_AV1" : "V_VP9");
  if (av1) PutString(entry, kCodecPrivate, codec_private_);
  // The highest BlockAddID in the track's blocks; 0, the default, would
  // say the track has no additions.
  if (track_.alpha) PutUint(entry, kMaxBlockAdditionID, kAlphaAddID);
  if (track_.frame_duration_ns > 0) {
    PutUint(entry, kDefaultDuration,
            static_cast<uint64_t>(track_.frame_duration_ns));
  }
  PutMaster(entry, kVideo, video);
  body.clear();
  PutMaster(body, kTrackEntry, entry);
  if (track_.audio) {
    PutMaster(body, kTrackEntry, audioEntry(track_.audio->opus_head));
    codec_delay_ns_ = OpusCodecDelayNs(track_.audio->opus_head);
  }
  PutMaster(tracks, kTracks, body);

  if (seekable_) {
    // Room for the Cues entry, written once the index exists.
    std::string seeks;
    seek_head_at_ = static_cast<int64_t>(head.size());
    const size_t seek_head_bytes = 4 + 1 + 3 * kSeekEntryBytes;
    info_at_ = static_cast<int64_t>(seek_head_bytes);
    tracks_at_ = info_at_ + static_cast<int64_t>(info.size());
    PutSeek(seeks, kInfo, static_cast<uint64_t>(info_at_));
    PutSeek(seeks, kTracks, static_cast<uint64_t>(tracks_at_));
    PutMaster(head, kSeekHead, seeks);
    PutVoid(head, kSeekEntryBytes);
    // Info's Void for the Duration is its last element.
    duration_at_ =
        static_cast<int64_t>(head.size() + info.size() - kDurationBytes);
  }
  head += info;
  head += tracks;
  return Put(head);
}

base::Error Muxer::WriteCluster(int64_t ms, std::string_view blocks, bool cue) {
  std::string cluster;
  PutID(cluster, kCluster);
  std::string tc;
  PutUint(tc, kTimecode, static_cast<uint64_t>(ms));
  PutSize8(cluster, tc.size() + blocks.size());
  cluster += tc;
  cluster += blocks;
  if (cue) {
    cues_.push_back({static_cast<uint64_t>(ms), kTrack,
                     static_cast<uint64_t>(pos_ - segment_data_)});
  }
  return Put(cluster);
}

base::Error Muxer::CloseCluster(int64_t next_ms) {
  if (!blocks_.empty()) {
    std::string merged;
    std::string_view blocks = blocks_;
    if (!audio_.empty()) {
      size_t from = 0;
      for (const VideoBlock& v : video_) {
        PutAudioBefore(merged, cluster_ms_, v.ms + 1);  // audio first
        merged.append(blocks_, from, v.end - from);
        from = v.end;
      }
      PutAudioBefore(merged, cluster_ms_, next_ms);
      blocks = merged;
    }
    base::Error err = WriteCluster(cluster_ms_, blocks, cluster_key_);
    blocks_.clear();
    video_.clear();
    if (err) return err;
  }
  while (!audio_.empty() && audio_.front().ms < next_ms) {
    const int64_t ms = audio_.front().ms;
    std::string blocks;
    PutAudioBefore(blocks, ms, next_ms);
    if (base::Error err = WriteCluster(ms, blocks, false)) return err;
  }
  audio_floor_ms_ = next_ms;
  return {};
}

void Muxer::PutAudioBefore(std::string& out, int64_t cluster_ms,
                           int64_t before_ms) {
  while (!audio_.empty() && audio_.front().ms < before_ms &&
         audio_.front().ms - cluster_ms <= kMaxBlockOffsetMs) {
    const HeldAudio& a = audio_.front();
    const int64_t offset = a.ms - cluster_ms;
    if (audio_ended_ && audio_.size() == 1 && discard_padding_ns_ != 0) {
      std::string padding;
      PutInt(padding, kDiscardPadding, discard_padding_ns_);
      PutID(out, kBlockGroup);
      PutSize(out, ElementBytes(kBlock, 4 + a.data.size()) + padding.size());
      // A BlockGroup without a ReferenceBlock is a key frame.
      putBlock(out, kBlock, kAudioTrack, a.data, offset, 0);
      out += padding;
    } else {
      putBlock(out, kSimpleBlock, kAudioTrack, a.data, offset, 0x80);
    }
    audio_.pop_front();
  }
}

base::Error Muxer::AddAudio(const AudioPacket& packet) {
  if (err_) return err_;
  if (!track_.audio) {
    return Fail(base::Error::New("audio packet on a stream without audio"));
  }
  if (finished_ || audio_ended_) {
    return Fail(base::Error::New("audio packet after the end of the audio"));
  }
  if (packet.timestamp_us < 0) {
    return Fail(base::Error::New("negative audio timestamp " +
                                 std::to_string(packet.timestamp_us) + " us"));
  }
  const int64_t ms = StreamMs(packet.timestamp_us);
  if (ms <= audio_last_ms_) {
    return Fail(base::Error::New("audio time " + std::to_string(ms) +
                                 " ms does not follow " +
                                 std::to_string(audio_last_ms_) + " ms"));
  }
  if (ms < audio_floor_ms_) {
    return Fail(base::Error::New(
        "audio time " + std::to_string(ms) +
        " ms is before the end of a cluster already written, " +
        std::to_string(audio_floor_ms_) + " ms"));
  }
  audio_.push_back(
      {packet.timestamp_us, ms, packet.duration_us, std::string(packet.data)});
  audio_last_ms_ = ms;
  return {};
}

base::Error Muxer::EndAudio(int64_t discard_padding_ns) {
  if (err_) return err_;
  if (!track_.audio) {
    return Fail(base::Error::New("audio end on a stream without audio"));
  }
  if (finished_ || audio_ended_) return {};
  if (discard_padding_ns != 0 && audio_.empty()) {
    return Fail(base::Error::New(
        "audio end with padding after its last packet was written"));
  }
  audio_ended_ = true;
  discard_padding_ns_ = discard_padding_ns;
  return {};
}

// A packet plays from its time less the CodecDelay, the pre-skip's samples
// the decoder drops.
void Muxer::EndAudioAt(int64_t end_ms) {
  const int64_t end_ns = end_ms * kTimecodeScaleNs;
  auto start_ns = [&](const HeldAudio& a) {
    return a.us * 1000 - codec_delay_ns_;
  };
  // EndAudio's padding is the last packet's, not that of one before it.
  bool last = audio_ended_;
  while (!audio_.empty() && start_ns(audio_.back()) >= end_ns) {
    audio_.pop_back();
    last = false;
  }
  if (audio_.empty()) return;
  int64_t padding = last ? discard_padding_ns_ : 0;
  const HeldAudio& a = audio_.back();
  if (a.duration_us > 0) {
    padding = std::max(padding, start_ns(a) + a.duration_us * 1000 - end_ns);
  }
  audio_ended_ = true;
  discard_padding_ns_ = padding;
}

base::Error Muxer::AddFrame(const Frame& frame) {
  if (err_) return err_;
  if (finished_)
    return Fail(base::Error::New("frame after the end of the stream"));
  const int64_t ms = StreamMs(frame.timestamp_us);
  if (frame.timestamp_us < 0) {
    return Fail(base::Error::New("negative frame timestamp " +
                                 std::to_string(frame.timestamp_us) + " us"));
  }
  // Dropping it would lose the transparency without a word.
  if (!track_.alpha && !frame.alpha.empty()) {
    return Fail(base::Error::New("alpha frame on a track without alpha"));
  }
  if (track_.codec == VideoCodec::kAV1 && track_.alpha) {
    return Fail(base::Error::New("an AV1 track has no alpha"));
  }
  if (frames_ == 0 && !frame.key) {
    return Fail(base::Error::New("first frame is not a key frame"));
  }
  std::string_view data = frame.data;
  if (track_.codec == VideoCodec::kAV1) {
    auto block = av1Block(frame);
    if (!block.ok()) return Fail(block.error());
    data = *block;
  }
  if (frames_ == 0) {
    if (track_.colour) {
      if (base::Error err = checkColour(*track_.colour)) return Fail(err);
    }
    if (track_.audio) {
      if (base::Error err = checkOpusHead(track_.audio->opus_head)) {
        return Fail(err);
      }
    }
    if (base::Error err = WriteHead()) return err;
  } else if (ms <= last_ms_) {
    return Fail(base::Error::New("frame time " + std::to_string(ms) +
                                 " ms does not follow " +
                                 std::to_string(last_ms_) + " ms"));
  }
  const bool start = blocks_.empty() ||
                     (frame.key && ms - cluster_ms_ >= kClusterMs) ||
                     ms - cluster_ms_ > kMaxBlockOffsetMs;
  if (start) {
    if (base::Error err = CloseCluster(ms)) return err;
    cluster_ms_ = ms;
    cluster_key_ = frame.key;
  }
  const int64_t offset = ms - cluster_ms_;
  if (track_.alpha) {
    PutBlockGroup(frame, offset, ms);
  } else {
    putBlock(blocks_, kSimpleBlock, kTrack, data, offset, frame.key ? 0x80 : 0);
  }
  video_.push_back({ms, blocks_.size()});
  last_ms_ = ms;
  ++frames_;
  return {};
}

base::Result<std::string_view> Muxer::av1Block(const Frame& frame) {
  if (frame.key) {
    auto header = av1::SequenceHeader(frame.data);
    if (!header.ok()) return base::Wrap("av1 frame", header.error());
    if (sequence_header_.empty()) {
      if (header->empty()) {
        return base::Error::New(
            "first AV1 key frame without a sequence header");
      }
      auto record = av1::CodecPrivate(*header);
      if (!record.ok()) return base::Wrap("av1 frame", record.error());
      sequence_header_ = std::string(*header);
      codec_private_ = std::move(*record);
    }
  }
  auto block = av1::ForBlock(frame.data, frame.key, sequence_header_, scratch_);
  if (!block.ok()) return base::Wrap("av1 frame", block.error());
  return block;
}

// Block first, as players expect, then the alpha frame, then for a frame
// that is not a key frame the reference that says so. Written straight into
// the cluster, heads first, so that the frame's bytes are copied once.
void Muxer::PutBlockGroup(const Frame& frame, int64_t offset, int64_t ms) {
  std::string add_id, reference;
  PutUint(add_id, kBlockAddID, kAlphaAddID);
  // The frame before, in the stream's milliseconds; the first frame is a
  // key frame, so there is one.
  if (!frame.key) PutInt(reference, kReferenceBlock, last_ms_ - ms);
  const bool alpha = !frame.alpha.empty();
  const uint64_t more =
      add_id.size() + ElementBytes(kBlockAdditional, frame.alpha.size());
  const uint64_t additions = ElementBytes(kBlockMore, more);
  const uint64_t group =
      ElementBytes(kBlock, 4 + frame.data.size()) +
      (alpha ? ElementBytes(kBlockAdditions, additions) : 0) + reference.size();
  PutID(blocks_, kBlockGroup);
  PutSize(blocks_, group);
  putBlock(blocks_, kBlock, kTrack, frame.data, offset,
           0);  // a Block has no key bit
  if (alpha) {
    PutID(blocks_, kBlockAdditions);
    PutSize(blocks_, additions);
    PutID(blocks_, kBlockMore);
    PutSize(blocks_, more);
    blocks_ += add_id;
    PutString(blocks_, kBlockAdditional, frame.alpha);
  }
  blocks_ += reference;
}

base::Error Muxer::Finish(int64_t end_us) {
  if (err_) return err_;
  if (finished_) return {};
  finished_ = true;
  if (frames_ == 0) return {};
  // The duration runs to the end of the last slot, at least past the last
  // frame; the audio ends there too.
  const int64_t end_ms = std::max(StreamMs(end_us), last_ms_ + 1);
  EndAudioAt(end_ms);
  // A packet kept may begin at the end, or after it by less than the
  // CodecDelay.
  if (base::Error err = CloseCluster(std::numeric_limits<int64_t>::max())) {
    return err;
  }
  if (!seekable_) return {};

  const int64_t cues_at = pos_ - segment_data_;
  if (!cues_.empty()) {
    std::string cues;
    PutCues(cues, cues_);
    if (base::Error err = Put(cues)) return err;
  }

  std::string duration;
  PutFloat(duration, kDuration, static_cast<double>(end_ms));
  std::string seeks, seek_head;
  PutSeek(seeks, kInfo, static_cast<uint64_t>(info_at_));
  PutSeek(seeks, kTracks, static_cast<uint64_t>(tracks_at_));
  if (!cues_.empty()) {
    PutSeek(seeks, kCues, static_cast<uint64_t>(cues_at));
    PutMaster(seek_head, kSeekHead, seeks);
  } else {
    PutMaster(seek_head, kSeekHead, seeks);
    PutVoid(seek_head, kSeekEntryBytes);
  }
  std::string size;
  PutSize8(size, static_cast<uint64_t>(pos_ - segment_data_));
  // The size last: until it is in place the segment reads as one of unknown
  // size, whatever else was fixed.
  for (auto [at, bytes] :
       {std::pair{duration_at_, std::string_view(duration)},
        std::pair{seek_head_at_, std::string_view(seek_head)},
        std::pair{segment_data_ - 8, std::string_view(size)}}) {
    if (base::Error err = out_.WriteAt(at, bytes)) return Fail(err);
  }
  return {};
}

}  // namespace encoder::webm
