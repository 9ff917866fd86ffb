/*
 * Counts the video frames in a WebM stream fed in arbitrary pieces and, when layout_ is set,
 * records where the parts of its first Segment lie. Feed runs a byte-level state machine through
 * ID, size and payload; OnID, OnHeader and EndPayload act as each of these completes. Containers
 * of interest go on the open_ stack, while other elements are skipped with at most a short prefix
 * kept in value_. Closing a container can itself report a frame or an end offset, so pieces must
 * arrive in stream order.
 */
#include "encoder/webm/webm_frames.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "encoder/webm/ebml.h"

namespace encoder {
namespace {

using namespace webm;  // element IDs

// Elements that begin a new stream: they end an open Segment.
bool isTopLevel(uint32_t id) { return id == kEBML || id == kSegment; }

// The Segment's children besides Cluster: each ends an open Cluster.
bool isSegmentChild(uint32_t id) {
  switch (id) {
    case kSeekHead:
    case kInfo:
    case kTracks:
    case kCues:
    case kAttachments:
    case kChapters:
    case kTags:
    // A new Cluster also ends the open one, which is how consecutive Clusters of unknown size are
    // separated.
    case kCluster:
      return true;
    default:
      return false;
  }
}

// Zero bytes give 0; beyond eight the highest would be shifted out, so callers pass at most eight.
uint64_t bigEndian(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

// All progress lives in members, so a piece may end inside an ID, a size or a payload and the next
// call resumes there. Once stopped, further input is ignored.
void WebMFrameCounter::Feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = p + bytes.size();
  while (p < end) {
    switch (state_) {
      case State::kPayload: {
        const uint64_t n =
            std::min<uint64_t>(skip_, static_cast<uint64_t>(end - p));
        // Only the first value_want_ bytes are kept, possibly gathered over several calls; the
        // rest of the payload is just counted off.
        if (value_len_ < value_want_) {
          const int c =
              static_cast<int>(std::min<uint64_t>(value_want_ - value_len_, n));
          std::memcpy(value_ + value_len_, p, static_cast<size_t>(c));
          value_len_ += c;
        }
        p += n;
        pos_ += n;
        skip_ -= n;
        if (skip_ == 0) EndPayload();
        break;
      }
      case State::kID: {
        const uint8_t b = *p++;
        if (id_left_ == 0) {
          element_start_ = pos_;
          // The leading zero bits give the length, and the marker bit stays in the ID: 0x1A has
          // three zeros, so the ID takes four bytes.
          const int len = std::countl_zero(b) + 1;
          if (b == 0 || len > 4) {
            Stop();
            return;
          }
          id_ = b;
          id_left_ = len - 1;
        } else {
          id_ = (id_ << 8) | b;
          --id_left_;
        }
        ++pos_;
        if (id_left_ == 0) {
          state_ = State::kSize;
          OnID();
          if (state_ == State::kStopped) return;
        }
        break;
      }
      case State::kSize: {
        const uint8_t b = *p++;
        ++pos_;
        if (size_left_ == 0) {
          if (b == 0) {
            Stop();
            return;
          }
          size_len_ = std::countl_zero(b) + 1;
          // Unlike an ID, a size drops its marker: 0x40 0x20 has length 2 and gives 0x20, or 32.
          size_ = b & (0xFFu >> size_len_);
          size_left_ = size_len_ - 1;
        } else {
          size_ = (size_ << 8) | b;
          --size_left_;
        }
        if (size_left_ == 0) {
          // All value bits set means unknown size: a lone 0xFF leaves 127, which equals (1 << 7) -
          // 1.
          OnHeader(size_ == (uint64_t{1} << (7 * size_len_)) - 1);
          if (state_ == State::kStopped) return;
        }
        break;
      }
      case State::kStopped:
        return;
    }
  }
}

// A true result also guarantees that layout_ is not null, so callers dereference it without
// another check.
bool WebMFrameCounter::InHead() const {
  return layout_ && layout_->segments == 1 &&
         layout_->first_cluster == WebMLayout::kNone;
}

void WebMFrameCounter::OnID() {
  if (element_start_ == 0 && id_ != kEBML) {
    Stop();  // not a WebM stream at all
    return;
  }
  // An element of unknown size ends where an element that cannot be its
  // child begins.
  int keep = depth_;
  while (keep > 0 && open_[keep].end == kUnknownEnd &&
         ((open_[keep].id == kCluster &&
           (isSegmentChild(id_) || isTopLevel(id_))) ||
          (open_[keep].id == kSegment && isTopLevel(id_)))) {
    --keep;
  }
  // The closed elements end where this ID began, not at pos_, which is already past the ID.
  if (keep < depth_) CloseTo(keep, element_start_);
  // Tested after the closing above, so that depth_ is back at the Segment's level. From here on
  // InHead() is false.
  if (layout_ && depth_ == 1 && parent() == kSegment && id_ == kCluster &&
      layout_->first_cluster == WebMLayout::kNone && layout_->segments == 1) {
    layout_->first_cluster = element_start_;
  }
}

void WebMFrameCounter::OnHeader(bool unknown_size) {
  const uint32_t in = parent();
  const bool descend = depth_ < kMaxDepth &&
                       ((depth_ == 0 && id_ == kSegment) ||
                        (in == kSegment &&
                         (id_ == kCluster || id_ == kInfo || id_ == kTracks)) ||
                        (in == kCluster && id_ == kBlockGroup) ||
                        (in == kTracks && id_ == kTrackEntry));
  // Only Segments and Clusters may leave their size open; anything else of
  // unknown size cannot be stepped over.
  if (unknown_size && !(descend && (id_ == kSegment || id_ == kCluster))) {
    Stop();
    return;
  }
  if (descend) {
    // pos_ is just past the header here, so adding the size gives the end of the content.
    // known_open_ counts the open elements with a known end, for MaybeWhole.
    open_[++depth_] = {id_, unknown_size ? kUnknownEnd : pos_ + size_};
    if (!unknown_size) ++known_open_;
    if (id_ == kBlockGroup) {
      group_reference_ = group_has_block_ = false;
    } else if (id_ == kTrackEntry) {
      entry_number_ = entry_type_ = 0;
    } else if (id_ == kTracks) {
      if (InHead() && layout_->tracks_start == WebMLayout::kNone) {
        layout_->tracks_start = element_start_;
      }
    } else if (id_ == kCluster) {
      cluster_time_ = 0;
      if (layout_ && layout_->segments == 1) {
        WebMLayout::Cluster c;
        c.start = element_start_;
        c.size_len = size_len_;
        c.unknown_size = unknown_size;
        layout_->clusters.push_back(c);
      }
    } else if (id_ == kSegment) {
      // Track 1 counts as video until a TrackEntry names another; each Segment starts over.
      video_track_ = 1;
      video_named_ = false;
      if (layout_ && ++layout_->segments == 1) {
        layout_->segment_start = element_start_;
        layout_->segment_size_len = size_len_;
        layout_->segment_unknown_size = unknown_size;
      }
    } else if (id_ == kInfo && InHead()) {
      if (++layout_->infos == 1) {
        layout_->info_start = element_start_;
        layout_->info_size_len = size_len_;
      }
    }
    state_ = State::kID;
    // An empty one, or one past its parent's end.
    if (CloseEnded()) MaybeWhole();
    return;
  }
  value_len_ = 0;
  value_want_ = 0;
  if ((in == kCluster && id_ == kTimecode) ||
      (in == kInfo && id_ == kTimecodeScale) ||
      (in == kTrackEntry && (id_ == kTrackNumber || id_ == kTrackType))) {
    value_want_ = 8;
  } else if ((in == kCluster && id_ == kSimpleBlock) ||
             (in == kBlockGroup && id_ == kBlock)) {
    value_want_ = kValueBytes;
  }
  // Capping at the size lets EndPayload compare value_len_ with size_: an integer longer than
  // eight bytes fails that test and is ignored.
  value_want_ = static_cast<int>(std::min<uint64_t>(value_want_, size_));
  if (in == kBlockGroup && id_ == kReferenceBlock) group_reference_ = true;
  if (InHead()) {
    if (in == kInfo && id_ == kDuration) layout_->has_duration = true;
    if (in == kSegment && id_ == kSeekHead) layout_->has_seek_head = true;
  }
  skip_ = size_;
  state_ = State::kPayload;
  // No payload byte will arrive for an empty element; without this it would stay unfinished until
  // more input came.
  if (skip_ == 0) EndPayload();
}

void WebMFrameCounter::EndPayload() {
  const uint32_t in = parent();
  if (in == kCluster && id_ == kSimpleBlock) {
    // A SimpleBlock says itself whether it is a key frame.
    const int track_len =
        value_len_ >= 1 ? std::countl_zero(static_cast<uint8_t>(value_[0])) + 1
                        : 0;
    // The flags follow the track number and two time bytes: in 81 00 00 80 track_len is 1, so
    // value_[3] is tested and its top bit marks a key frame.
    const bool key = value_len_ > track_len + 2 &&
                     (static_cast<uint8_t>(value_[track_len + 2]) & 0x80);
    OnBlock(std::string_view(value_, static_cast<size_t>(value_len_)), key);
  } else if (in == kTrackEntry && (id_ == kTrackNumber || id_ == kTrackType) &&
             static_cast<uint64_t>(value_len_) == size_) {
    (id_ == kTrackNumber ? entry_number_ : entry_type_) =
        bigEndian(value_, value_len_);
  } else if (in == kBlockGroup && id_ == kBlock) {
    // Kept until the group closes, since a ReferenceBlock may still follow and value_ is reused by
    // the next element.
    std::memcpy(group_block_, value_, static_cast<size_t>(value_len_));
    group_block_len_ = value_len_;
    group_has_block_ = true;
  } else if (in == kCluster && id_ == kTimecode &&
             static_cast<uint64_t>(value_len_) == size_) {
    cluster_time_ = bigEndian(value_, value_len_);
  } else if (in == kInfo && id_ == kTimecodeScale &&
             static_cast<uint64_t>(value_len_) == size_ && InHead()) {
    const uint64_t scale = bigEndian(value_, value_len_);
    if (scale > 0) layout_->timecode_scale = scale;
  }
  state_ = State::kID;
  // Must precede MaybeWhole: closing lowers known_open_ and may report a BlockGroup's frame.
  CloseEnded();
  MaybeWhole();
}

bool WebMFrameCounter::CloseEnded() {
  // Searches from the outermost, so an ended parent takes everything still open inside it along.
  for (int d = 1; d <= depth_; ++d) {
    if (pos_ >= open_[d].end) {
      CloseTo(d - 1, pos_);
      return true;
    }
  }
  return false;
}

// Closes innermost first, so a BlockGroup reports its block while its Cluster is still open. A
// group without a Block passes an empty head, which still counts as a frame.
void WebMFrameCounter::CloseTo(int depth, uint64_t at) {
  for (; depth_ > depth; --depth_) {
    const Open& o = open_[depth_];
    if (o.end != kUnknownEnd) --known_open_;
    if (o.id == kBlockGroup) {
      // A Block has no key flag: a key frame is one that refers to none.
      OnBlock(std::string_view(
                  group_block_,
                  group_has_block_ ? static_cast<size_t>(group_block_len_) : 0),
              !group_reference_);
    } else if (o.id == kTrackEntry) {
      // The first entry of type 1 with a nonzero number wins; later ones change nothing.
      if (entry_type_ == 1 && entry_number_ != 0 && !video_named_) {
        video_track_ = entry_number_;
        video_named_ = true;
      }
    } else if (!layout_ || layout_->segments != 1) {
      continue;
    } else if (o.id == kSegment) {
      layout_->segment_end = at;
    } else if (o.id == kCluster && !layout_->clusters.empty()) {
      layout_->clusters.back().end = at;
    } else if (o.id == kInfo && layout_->infos == 1 && InHead()) {
      layout_->info_end = at;
    }
  }
}

// `head` is the start of a Block's payload: the track as a vint, the time
// as a signed 16-bit offset from the Cluster's, then the flags.
void WebMFrameCounter::OnBlock(std::string_view head, bool key) {
  const int track_len =
      head.empty() ? 0 : std::countl_zero(static_cast<uint8_t>(head[0])) + 1;
  const bool has_track = track_len >= 1 && track_len <= 8 &&
                         head.size() >= static_cast<size_t>(track_len);
  // Masks off the length marker: 0x81 gives track 1, and 0x40 0x02 gives track 2.
  const uint64_t track = has_track ? bigEndian(head.data(), track_len) &
                                         ((uint64_t{1} << (7 * track_len)) - 1)
                                   : 0;
  // A block whose track cannot be read is counted rather than dropped.
  if (!has_track || track == video_track_) ++frames_;
  if (!layout_ || layout_->segments != 1 || !has_track ||
      head.size() < static_cast<size_t>(track_len) + 2) {
    return;
  }
  // The cast makes the offset signed: FF FE is -2, so in a Cluster at 1000 the block's time is
  // 998.
  const auto offset =
      static_cast<int16_t>(bigEndian(head.data() + track_len, 2));
  const int64_t time = static_cast<int64_t>(cluster_time_) + offset;
  // Blocks of every track update these; they reach layout_ only through MaybeWhole.
  pending_previous_ = pending_last_;
  pending_last_ = time;
  if (!layout_->clusters.empty() && depth_ >= 2 && open_[2].id == kCluster) {
    WebMLayout::Cluster& c = layout_->clusters.back();
    if (c.first_time < 0) {
      // A negative first_time means no block recorded yet, so a time of -5 is stored as 0 to keep
      // the next block from replacing it.
      c.first_time = std::max<int64_t>(time, 0);
      c.key = key;
      c.track = track;
    }
  }
}

// Advances the whole prefix only when no element of known size is open. In a Segment and Cluster
// of unknown size that is after each complete block; in a Segment of known size, only at its end.
// The times are published together with whole_end, so they describe blocks before it.
void WebMFrameCounter::MaybeWhole() {
  if (!layout_ || known_open_ != 0) return;
  layout_->whole_end = pos_;
  layout_->last_time = pending_last_;
  layout_->previous_time = pending_previous_;
}

}  // namespace encoder
