#include "encoder/webm/seekable_recording.h"

#include <unistd.h>

#include <algorithm>

#include "encoder/webm/ebml.h"

namespace encoder::webm {
namespace {

constexpr uint64_t kNone = WebMLayout::kNone;
constexpr uint64_t kIDBytes = 4;  // of Segment, Info and Cluster

}  // namespace

SeekableRecording::SeekableRecording(WebMFrameCounter& scanner)
    : scanner_(scanner) {
  scanner_.RecordLayout(&layout_);
}

std::array<std::string_view, 2> SeekableRecording::Feed(
    std::string_view chunk) {
  if (state_ != State::kHead) {
    if (!held_.empty()) {
      std::string().swap(held_);
      std::string().swap(new_head_);
    }
    scanner_.Feed(chunk);
    return {chunk, {}};
  }
  held_.append(chunk);
  scanner_.Feed(chunk);
  if (layout_.first_cluster != kNone) {
    if (RewriteHead()) {
      state_ = State::kIndexing;
      return {new_head_, std::string_view(held_).substr(layout_.first_cluster)};
    }
    state_ = State::kPassing;
    return {held_, {}};
  }
  if (!scanner_.ok() || layout_.segments > 1 || held_.size() > kMaxHeadBytes) {
    state_ = State::kPassing;
    return {held_, {}};
  }
  return {};
}

std::string_view SeekableRecording::Flush() {
  if (state_ != State::kHead) return {};
  state_ = State::kPassing;
  return held_;
}

// The recorder's head, EBML header | Segment (unknown size) | Info | Tracks,
// becomes EBML header | Segment | Void | Info + Void | Tracks: the Info's
// size grows by the Void's bytes, in a longer field only if its own cannot
// hold the new size.
bool SeekableRecording::RewriteHead() {
  const WebMLayout& l = layout_;
  // Only the head counts here, whatever came after it in the same piece.
  const bool head_read =
      scanner_.ok() || scanner_.stopped_at() >= l.first_cluster;
  if (!head_read || !l.segment_unknown_size || l.infos != 1 ||
      l.info_end == kNone || l.info_end > l.first_cluster || l.has_duration ||
      l.has_seek_head) {
    return false;
  }
  segment_data_ =
      l.segment_start + kIDBytes + static_cast<uint64_t>(l.segment_size_len);
  const uint64_t info_data =
      l.info_start + kIDBytes + static_cast<uint64_t>(l.info_size_len);
  const uint64_t info_size = l.info_end - info_data + kDurationRoom;
  int size_len = l.info_size_len;
  while (size_len <= 8 && !SizeFits(info_size, size_len)) ++size_len;
  if (size_len > 8) return false;

  const std::string_view in(held_);
  std::string& out = new_head_;
  out.reserve(l.first_cluster + kSeekHeadRoom + 8 + kDurationRoom);
  out.append(in.substr(0, segment_data_));
  seek_room_at_ = static_cast<int64_t>(out.size());
  PutVoid(out, kSeekHeadRoom);
  out.append(in.substr(segment_data_, l.info_start - segment_data_));
  info_at_ = static_cast<int64_t>(out.size() - segment_data_);
  PutID(out, kInfo);
  PutSizeIn(out, info_size, size_len);
  out.append(in.substr(info_data, l.info_end - info_data));
  duration_room_at_ = static_cast<int64_t>(out.size());
  PutVoid(out, kDurationRoom);
  out.append(in.substr(l.info_end, l.first_cluster - l.info_end));
  added_ = static_cast<int64_t>(out.size() - l.first_cluster);

  if (l.tracks_start != kNone && l.tracks_start < l.first_cluster) {
    const int64_t grown = l.tracks_start > l.info_start
                              ? added_
                              : static_cast<int64_t>(kSeekHeadRoom);
    tracks_at_ = static_cast<int64_t>(l.tracks_start - segment_data_) + grown;
  }
  return true;
}

int64_t SeekableRecording::Out(uint64_t in) const {
  return static_cast<int64_t>(in) + added_;
}

std::optional<Ending> SeekableRecording::End() const {
  const WebMLayout& l = layout_;
  // A stream that went on past its Segment is not the recorder's.
  if (state_ != State::kIndexing || !scanner_.ok() || l.segments != 1 ||
      l.segment_end != kNone) {
    return std::nullopt;
  }
  // The head went out whole, whatever follows.
  const uint64_t whole = std::max(l.whole_end, l.first_cluster);
  const int64_t end = Out(whole);
  Ending e;
  if (scanner_.fed() != whole) e.cut_to = end;

  std::vector<CuePoint> cues;
  std::vector<std::pair<int64_t, std::string>> sizes;
  for (const WebMLayout::Cluster& c : l.clusters) {
    if (c.start >= whole) break;  // cut off
    if (c.unknown_size) {
      const uint64_t data =
          c.start + kIDBytes + static_cast<uint64_t>(c.size_len);
      const uint64_t size = std::min(c.end, whole) - data;
      if (SizeFits(size, c.size_len)) {
        std::string field;
        PutSizeIn(field, size, c.size_len);
        sizes.emplace_back(Out(c.start) + static_cast<int64_t>(kIDBytes),
                           std::move(field));
      }
    }
    if (c.first_time >= 0 && c.key && c.track > 0) {
      cues.push_back({static_cast<uint64_t>(c.first_time), c.track,
                      static_cast<uint64_t>(Out(c.start)) - segment_data_});
    }
  }
  if (!cues.empty()) PutCues(e.cues, cues);

  // The last frame lasts as long as the one before it did.
  if (l.last_time >= 0) {
    const int64_t interval =
        l.previous_time >= 0 ? l.last_time - l.previous_time : 0;
    std::string duration;
    PutFloat(duration, kDuration,
             static_cast<double>(l.last_time + std::max<int64_t>(interval, 1)));
    e.patches.emplace_back(duration_room_at_, std::move(duration));
  }
  std::string seeks, seek_head;
  PutSeek(seeks, kInfo, static_cast<uint64_t>(info_at_));
  if (tracks_at_ >= 0)
    PutSeek(seeks, kTracks, static_cast<uint64_t>(tracks_at_));
  if (!cues.empty()) {
    PutSeek(seeks, kCues, static_cast<uint64_t>(end) - segment_data_);
  }
  PutMaster(seek_head, kSeekHead, seeks);
  if (seek_head.size() < kSeekHeadRoom) {
    PutVoid(seek_head, kSeekHeadRoom - seek_head.size());
  }
  e.patches.emplace_back(seek_room_at_, std::move(seek_head));
  for (auto& s : sizes) e.patches.push_back(std::move(s));
  // Last: until the Segment's size is in place, a player reads it as live.
  const uint64_t segment_size =
      static_cast<uint64_t>(end) + e.cues.size() - segment_data_;
  if (SizeFits(segment_size, l.segment_size_len)) {
    std::string field;
    PutSizeIn(field, segment_size, l.segment_size_len);
    e.patches.emplace_back(static_cast<int64_t>(l.segment_start + kIDBytes),
                           std::move(field));
  }
  return e;
}

bool CanRewrite(int fd) {
  if (!FdOutput(fd).Seekable()) return false;
  // Writing nothing at an offset fails where the descriptor cannot be
  // written, or not at an offset.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at >= 0 && ::pwrite(fd, "", 0, at) == 0;
}

base::Error ApplyEnding(FdOutput& out, const Ending& ending) {
  if (ending.cut_to >= 0) {
    if (base::Error err = out.Truncate(ending.cut_to)) return err;
  }
  if (!ending.cues.empty()) {
    if (base::Error err = out.Write(ending.cues)) return err;
  }
  for (const auto& [at, bytes] : ending.patches) {
    if (base::Error err = out.WriteAt(at, bytes)) return err;
  }
  return {};
}

}  // namespace encoder::webm
