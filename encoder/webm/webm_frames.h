// Counts the frames of a WebM stream as its bytes pass by, so that the run
// can tell whether the video holds every frame it sent to the page.
#ifndef ENCODER_WEBM_WEBM_FRAMES_H_
#define ENCODER_WEBM_WEBM_FRAMES_H_

#include <cstdint>
#include <string_view>

namespace encoder {

// Walks the EBML structure of one WebM stream (or several back to back), fed
// in pieces split anywhere, and counts the blocks (SimpleBlocks, and
// BlockGroups once each) inside the Clusters of the Segments. It descends only
// into Segments and Clusters and steps over every other element by its size,
// holding nothing but the header being read, so memory stays constant
// whatever the input. A Segment or Cluster of unknown size, as the browser's
// media recorder writes them, ends where an element that cannot be its child
// begins. Input that is not EBML stops the count for good; the bytes
// themselves are never touched.
class WebMFrameCounter {
 public:
  void Feed(std::string_view bytes);

  // Blocks whose last byte has been fed.
  int64_t frames() const { return frames_; }
  // False once the input stopped making sense; frames() then counts the
  // blocks before that point.
  bool ok() const { return state_ != State::kStopped; }
  // Offset of the element header that stopped the count.
  uint64_t stopped_at() const { return element_start_; }

 private:
  enum class State { kID, kSize, kPayload, kStopped };
  static constexpr uint64_t kUnknownEnd = ~uint64_t{0};

  void OnID();
  void OnHeader(bool unknown_size);
  void EndPayload();
  void Stop() { state_ = State::kStopped; }

  State state_ = State::kID;
  uint64_t pos_ = 0;            // bytes fed so far
  uint64_t element_start_ = 0;  // offset of the current element's header
  uint32_t id_ = 0;
  int id_left_ = 0;  // ID bytes still to read
  uint64_t size_ = 0;
  int size_len_ = 0, size_left_ = 0;
  uint64_t skip_ = 0;  // payload bytes still to pass
  bool in_block_ = false;
  int depth_ = 0;  // 0: top level, 1: in a Segment, 2: in a Cluster
  uint64_t end_[3] = {kUnknownEnd, kUnknownEnd, kUnknownEnd};  // by depth
  int64_t frames_ = 0;
};

}  // namespace encoder

#endif  // ENCODER_WEBM_WEBM_FRAMES_H_
