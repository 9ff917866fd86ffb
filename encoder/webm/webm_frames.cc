#include "encoder/webm/webm_frames.h"

#include <algorithm>
#include <bit>

namespace encoder {
namespace {

constexpr uint32_t kEBMLHeader = 0x1A45DFA3;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kSimpleBlock = 0xA3;
constexpr uint32_t kBlockGroup = 0xA0;

// Elements that begin a new stream: they end an open Segment.
bool isTopLevel(uint32_t id) { return id == kEBMLHeader || id == kSegment; }

// The Segment's children besides Cluster: each ends an open Cluster.
bool isSegmentChild(uint32_t id) {
  switch (id) {
    case 0x114D9B74:  // SeekHead
    case 0x1549A966:  // Info
    case 0x1654AE6B:  // Tracks
    case 0x1C53BB6B:  // Cues
    case 0x1941A469:  // Attachments
    case 0x1043A770:  // Chapters
    case 0x1254C367:  // Tags
    case kCluster:
      return true;
    default:
      return false;
  }
}

}  // namespace

void WebMFrameCounter::Feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = p + bytes.size();
  while (p < end) {
    switch (state_) {
      case State::kPayload: {
        const uint64_t n =
            std::min<uint64_t>(skip_, static_cast<uint64_t>(end - p));
        p += n;
        pos_ += n;
        skip_ -= n;
        if (skip_ == 0) EndPayload();
        break;
      }
      case State::kID: {
        const uint8_t b = *p++;
        if (id_left_ == 0) {
          // A new element: first leave the containers that ended before it.
          for (int d = 1; d <= depth_; ++d) {
            if (pos_ >= end_[d]) {
              depth_ = d - 1;
              break;
            }
          }
          element_start_ = pos_;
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
          size_ = b & (0xFFu >> size_len_);
          size_left_ = size_len_ - 1;
        } else {
          size_ = (size_ << 8) | b;
          --size_left_;
        }
        if (size_left_ == 0) {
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

void WebMFrameCounter::OnID() {
  if (element_start_ == 0 && id_ != kEBMLHeader) {
    Stop();  // not a WebM stream at all
    return;
  }
  // An element of unknown size ends where an element that cannot be its
  // child begins.
  if (depth_ == 2 && end_[2] == kUnknownEnd &&
      (isSegmentChild(id_) || isTopLevel(id_))) {
    depth_ = 1;
  }
  if (depth_ == 1 && end_[1] == kUnknownEnd && isTopLevel(id_)) depth_ = 0;
}

void WebMFrameCounter::OnHeader(bool unknown_size) {
  const uint64_t end = unknown_size ? kUnknownEnd : pos_ + size_;
  if ((depth_ == 0 && id_ == kSegment) || (depth_ == 1 && id_ == kCluster)) {
    end_[++depth_] = end;
    state_ = State::kID;
    return;
  }
  // Only Segments and Clusters may leave their size open; anything else of
  // unknown size cannot be stepped over.
  if (unknown_size) {
    Stop();
    return;
  }
  in_block_ = depth_ == 2 && (id_ == kSimpleBlock || id_ == kBlockGroup);
  skip_ = size_;
  state_ = State::kPayload;
  if (skip_ == 0) EndPayload();
}

void WebMFrameCounter::EndPayload() {
  if (in_block_) ++frames_;
  in_block_ = false;
  state_ = State::kID;
}

}  // namespace encoder
