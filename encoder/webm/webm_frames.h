// Counts the frames of a WebM stream as its bytes pass by, so that the run
// can tell whether the video holds every frame it sent to the page, and on
// request notes where the stream's parts lie, so that a recording written
// to a file can be made seekable at its end (seekable_recording.h).
#ifndef ENCODER_WEBM_WEBM_FRAMES_H_
#define ENCODER_WEBM_WEBM_FRAMES_H_

#include <cstdint>
#include <string_view>
#include <vector>

namespace encoder {

// Where the parts of a stream lie, as far as it has been fed. Offsets count
// from the first byte fed; times are in the Segment's TimecodeScale units.
struct WebMLayout {
  static constexpr uint64_t kNone = ~uint64_t{0};

  struct Cluster {
    uint64_t start = 0;  // its ID
    int size_len = 0;    // bytes of its size field
    bool unknown_size = false;
    uint64_t end = kNone;  // kNone while open
    // Of its first whole block: the time (-1: none yet), whether it is a
    // key frame, and its track.
    int64_t first_time = -1;
    bool key = false;
    uint64_t track = 0;
  };

  int segments = 0;  // a stream after the first makes the layout moot
  uint64_t segment_start = kNone;
  uint64_t segment_end = kNone;  // set only when something follows it
  int segment_size_len = 0;
  bool segment_unknown_size = false;
  int infos = 0;
  uint64_t info_start = kNone, info_end = kNone;
  int info_size_len = 0;
  uint64_t tracks_start = kNone;
  bool has_duration = false, has_seek_head = false;
  uint64_t timecode_scale = 1'000'000;  // ns per tick
  // The first Cluster's ID, known as soon as that ID has been fed. The
  // head's fields above stay as they were at that point.
  uint64_t first_cluster = kNone;
  std::vector<Cluster> clusters;

  // Where the stream could end: the end of the last element that is whole
  // with every element around it of unknown size. Past it lie only the
  // pieces of elements still open.
  uint64_t whole_end = 0;
  // The times of the last two blocks before whole_end, in stream order;
  // -1 where there is none.
  int64_t last_time = -1, previous_time = -1;
};

// Walks the EBML structure of one WebM stream (or several back to back), fed
// in pieces split anywhere, and counts the video track's blocks
// (SimpleBlocks, and BlockGroups once each) inside the Clusters of the
// Segments. The video track is the first of the Segment's Tracks whose
// TrackType is 1, or else track 1, as both our muxer and the browser's
// media recorder write it; a block whose track cannot be read counts. It
// descends into Segments, Clusters, their BlockGroups, the Info and the
// Tracks, reads the few small values a seekable file needs and the tracks'
// numbers and types, and steps over everything else by its size, holding
// nothing but the header being read: memory stays constant
// whatever the input, but for one entry per Cluster in a layout. A Segment
// or Cluster of unknown size, as the browser's media recorder writes them,
// ends where an element that cannot be its child begins. Input that is not
// EBML stops the walk for good; the bytes themselves are never touched.
class WebMFrameCounter {
 public:
  // Also notes the stream's parts in `layout`, which must outlive the
  // walk; before the first Feed.
  void RecordLayout(WebMLayout* layout) { layout_ = layout; }

  void Feed(std::string_view bytes);

  // The video track's blocks whose last byte has been fed.
  int64_t frames() const { return frames_; }
  // False once the input stopped making sense; frames() then counts the
  // blocks before that point.
  bool ok() const { return state_ != State::kStopped; }
  // Offset of the element header that stopped the count.
  uint64_t stopped_at() const { return element_start_; }
  // Bytes fed so far.
  uint64_t fed() const { return pos_; }

 private:
  enum class State { kID, kSize, kPayload, kStopped };
  static constexpr uint64_t kUnknownEnd = ~uint64_t{0};
  // Segment, Cluster, BlockGroup; Segment, Tracks, TrackEntry.
  static constexpr int kMaxDepth = 3;
  static constexpr int kValueBytes = 11;  // a block's head: track, time, flags

  // An open element that the walk descended into; level 0 is the top.
  struct Open {
    uint32_t id = 0;
    uint64_t end = kUnknownEnd;
  };

  void OnID();
  void OnHeader(bool unknown_size);
  void EndPayload();
  // Leaves the elements that end at or before the current position; false
  // when there are none.
  bool CloseEnded();
  // Leaves the elements from the innermost down to `depth` + 1, which ended
  // at `at`.
  void CloseTo(int depth, uint64_t at);
  // A whole block, whose payload begins with `head`: counted when of the
  // video track, and noted in the layout.
  void OnBlock(std::string_view head, bool key);
  void MaybeWhole();
  // Whether the first Segment's head is being read: what the layout notes
  // of it stays as it was once the first Cluster begins.
  bool InHead() const;
  void Stop() { state_ = State::kStopped; }
  uint32_t parent() const { return open_[depth_].id; }

  WebMLayout* layout_ = nullptr;
  State state_ = State::kID;
  uint64_t pos_ = 0;            // bytes fed so far
  uint64_t element_start_ = 0;  // offset of the current element's header
  uint32_t id_ = 0;
  int id_left_ = 0;  // ID bytes still to read
  uint64_t size_ = 0;
  int size_len_ = 0, size_left_ = 0;
  uint64_t skip_ = 0;  // payload bytes still to pass
  // The start of the current payload, kept in `value_` for the elements
  // whose value is read.
  char value_[kValueBytes] = {};
  int value_len_ = 0, value_want_ = 0;
  int depth_ = 0;
  Open open_[kMaxDepth + 1];
  int known_open_ = 0;  // open elements of known size
  int64_t frames_ = 0;
  // The Segment's video track, and whether its Tracks named it; what the
  // open TrackEntry says (0: not said).
  uint64_t video_track_ = 1;
  bool video_named_ = false;
  uint64_t entry_number_ = 0, entry_type_ = 0;
  // The open Cluster's time, and what the open BlockGroup holds.
  uint64_t cluster_time_ = 0;
  bool group_reference_ = false, group_has_block_ = false;
  char group_block_[kValueBytes] = {};
  int group_block_len_ = 0;
  // Block times not yet before a whole end.
  int64_t pending_last_ = -1, pending_previous_ = -1;
};

}  // namespace encoder

#endif  // ENCODER_WEBM_WEBM_FRAMES_H_
