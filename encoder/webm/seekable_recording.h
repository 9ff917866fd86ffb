// Makes the browser recorder's live WebM seekable on its way into a file
// that can be written back, without reading anything back.
//
// The recorder writes a Segment and Clusters of unknown size, an Info
// without Duration, and no SeekHead or Cues. The head (everything before
// the first Cluster) is held until that Cluster begins and goes out with
// room added: a Void at the Segment's start for a SeekHead, and a Void at
// the end of the Info for a Duration, with the Info's size grown to hold it.
// Every byte after the head passes unchanged, scanned as it goes
// (webm_frames.h). The end step then cuts off an element left half
// written, appends Cues for the Clusters that begin with a key frame, fills
// the Voids, writes the Clusters' sizes where their size fields can hold
// them, and the Segment's size last. Each step leaves a stream a player
// reads, so a run killed at any point leaves a playable file.
//
// A head of any other shape (a Segment of known size, a SeekHead or a
// Duration already there, no Info, input that is not WebM, a second stream)
// passes unchanged, and the stream gets no end step.
#ifndef ENCODER_WEBM_SEEKABLE_RECORDING_H_
#define ENCODER_WEBM_SEEKABLE_RECORDING_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task/error.h"
#include "encoder/webm/ebml.h"
#include "encoder/webm/muxer.h"
#include "encoder/webm/webm_frames.h"

namespace encoder::webm {

// The Void that holds the SeekHead's place: a SeekHead of three entries.
inline constexpr size_t kSeekHeadRoom = 4 + 1 + 3 * kSeekEntryBytes;
// The Void that holds the Duration's: a float of eight bytes.
inline constexpr size_t kDurationRoom = 2 + 1 + 8;
// A head that has not reached a Cluster by then is not the recorder's.
inline constexpr size_t kMaxHeadBytes = size_t{1} << 20;

// What the end step changes, in offsets from the stream's first byte in
// the output.
struct Ending {
  int64_t cut_to = -1;  // the stream's length after the cut; -1: no cut
  std::string cues;     // appended after the cut
  // Overwrites, in order: the Duration, the SeekHead, the Clusters' sizes,
  // the Segment's size last.
  std::vector<std::pair<int64_t, std::string>> patches;
};

class SeekableRecording {
 public:
  // `scanner` is fed every byte here, and nowhere else.
  explicit SeekableRecording(WebMFrameCounter& scanner);

  // Takes the next piece of the recording and returns what to write now,
  // in order: views of `chunk` and of bytes held here, valid until the next
  // call.
  std::array<std::string_view, 2> Feed(std::string_view chunk);
  // At the end of the recording: a head still held, unchanged.
  std::string_view Flush();
  // Once everything given out has been written: the end step, or nullopt
  // when the stream gets none.
  std::optional<Ending> End() const;

 private:
  enum class State { kHead, kIndexing, kPassing };

  // The head as it goes out; false when it is not the recorder's shape.
  bool RewriteHead();
  // Where the byte at `in` of the recording lies in the output.
  int64_t Out(uint64_t in) const;

  WebMFrameCounter& scanner_;
  WebMLayout layout_;
  State state_ = State::kHead;
  std::string held_;  // the recording's bytes so far, while in the head
  std::string new_head_;
  int64_t added_ = 0;  // bytes the rewritten head has beyond the original
  // In the output, from the stream's start: the Voids, and Info and Tracks
  // (kNone: none) from the Segment's data.
  int64_t seek_room_at_ = 0, duration_room_at_ = 0;
  uint64_t segment_data_ = 0;
  int64_t info_at_ = 0, tracks_at_ = -1;
};

// Whether `fd` can take a seekable recording: a regular file opened without
// O_APPEND, writable at an offset.
bool CanRewrite(int fd);

// Applies `ending` to `out`, which holds the stream as SeekableRecording
// gave it out.
base::Error ApplyEnding(FdOutput& out, const Ending& ending);

}  // namespace encoder::webm

#endif  // ENCODER_WEBM_SEEKABLE_RECORDING_H_
