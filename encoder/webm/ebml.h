// Writing EBML elements, the building blocks of a WebM stream.
#ifndef ENCODER_WEBM_EBML_H_
#define ENCODER_WEBM_EBML_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace encoder::webm {

// Element IDs, with their length-marker bits, as the format defines them.
enum : uint32_t {
  kEBML = 0x1A45DFA3,
  kEBMLVersion = 0x4286,
  kEBMLReadVersion = 0x42F7,
  kEBMLMaxIDLength = 0x42F2,
  kEBMLMaxSizeLength = 0x42F3,
  kDocType = 0x4282,
  kDocTypeVersion = 0x4287,
  kDocTypeReadVersion = 0x4285,
  kSegment = 0x18538067,
  kSeekHead = 0x114D9B74,
  kSeek = 0x4DBB,
  kSeekID = 0x53AB,
  kSeekPosition = 0x53AC,
  kInfo = 0x1549A966,
  kTimecodeScale = 0x2AD7B1,
  kDuration = 0x4489,
  kMuxingApp = 0x4D80,
  kWritingApp = 0x5741,
  kTracks = 0x1654AE6B,
  kTrackEntry = 0xAE,
  kTrackNumber = 0xD7,
  kTrackUID = 0x73C5,
  kTrackType = 0x83,
  kFlagLacing = 0x9C,
  kDefaultDuration = 0x23E383,
  kCodecID = 0x86,
  kCodecPrivate = 0x63A2,
  kCodecDelay = 0x56AA,
  kSeekPreRoll = 0x56BB,
  kVideo = 0xE0,
  kPixelWidth = 0xB0,
  kPixelHeight = 0xBA,
  kAlphaMode = 0x53C0,
  kMaxBlockAdditionID = 0x55EE,
  kColour = 0x55B0,
  kMatrixCoefficients = 0x55B1,
  kRange = 0x55B9,
  kTransferCharacteristics = 0x55BA,
  kPrimaries = 0x55BB,
  kAudio = 0xE1,
  kSamplingFrequency = 0xB5,
  kChannels = 0x9F,
  kCluster = 0x1F43B675,
  kTimecode = 0xE7,
  kSimpleBlock = 0xA3,
  kBlockGroup = 0xA0,
  kBlock = 0xA1,
  kBlockAdditions = 0x75A1,
  kBlockMore = 0xA6,
  kBlockAddID = 0xEE,
  kBlockAdditional = 0xA5,
  kReferenceBlock = 0xFB,
  kDiscardPadding = 0x75A2,
  kCues = 0x1C53BB6B,
  kCuePoint = 0xBB,
  kCueTime = 0xB3,
  kCueTrackPositions = 0xB7,
  kCueTrack = 0xF7,
  kCueClusterPosition = 0xF1,
  kAttachments = 0x1941A469,
  kChapters = 0x1043A770,
  kTags = 0x1254C367,
  kVoid = 0xEC,
};

// The size of an element whose size is not known when it is written.
inline constexpr uint64_t kUnknownSize = 0x00FFFFFFFFFFFFFF;

void PutID(std::string& out, uint32_t id);
// A size in the fewest bytes (never the all-ones "unknown" pattern).
void PutSize(std::string& out, uint64_t size);
// A size in eight bytes, so that it can be rewritten in place later;
// kUnknownSize writes the unknown-size pattern.
void PutSize8(std::string& out, uint64_t size);
// A size in exactly `len` bytes (1 to 8), for a size field rewritten in
// place; the size must fit (below 2^(7 len) - 1).
void PutSizeIn(std::string& out, uint64_t size, int len);
// Whether `size` fits a size field of `len` bytes.
bool SizeFits(uint64_t size, int len);
void PutUint(std::string& out, uint32_t id, uint64_t v);
// A signed integer in the fewest bytes of two's complement.
void PutInt(std::string& out, uint32_t id, int64_t v);
// An unsigned integer in exactly eight bytes, for values fixed up later.
void PutUint8(std::string& out, uint32_t id, uint64_t v);
void PutFloat(std::string& out, uint32_t id, double v);
void PutString(std::string& out, uint32_t id, std::string_view s);
void PutMaster(std::string& out, uint32_t id, std::string_view body);
// The bytes an element with `size` bytes of content takes, as PutID and
// PutSize write its head: for writing a master's head before its children.
uint64_t ElementBytes(uint32_t id, uint64_t size);
// A Void element of exactly `total` bytes (at least 2), header included.
void PutVoid(std::string& out, size_t total);

// A Seek entry of a SeekHead with an eight-byte position, so that every
// entry takes kSeekEntryBytes: 2 + 1 + (2 + 1 + 4) + (2 + 1 + 8).
inline constexpr size_t kSeekEntryBytes = 21;
void PutSeek(std::string& out, uint32_t id, uint64_t pos);

// One entry of an index: a cluster at `cluster` bytes from the segment's
// data begins with a key frame of `track` at `time`.
struct CuePoint {
  uint64_t time = 0;
  uint64_t track = 0;
  uint64_t cluster = 0;
};
// The index (Cues) of `points`, in their order.
void PutCues(std::string& out, const std::vector<CuePoint>& points);

}  // namespace encoder::webm

#endif  // ENCODER_WEBM_EBML_H_
