// The page's messages on the chunk binding, taken apart.
#ifndef ENCODER_WEBCODECS_MESSAGES_H_
#define ENCODER_WEBCODECS_MESSAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace encoder::webcodecs {

// The colour space an encoder reports with its first chunk, in WebCodecs'
// names; empty when it said nothing.
struct PageColour {
  std::string primaries, transfer, matrix;
  std::optional<bool> full_range;
};

struct PageMessage {
  // kBack: a pool's page gave a segment back; none of its chunks of that
  // segment follow.
  // kAudioHead, kAudioChunk, kAudioEnd, kAudioError: the sound's encoder
  // (its OpusHead, a packet, the end of the input's samples, a failure).
  enum class Kind {
    kStart,
    kChunk,
    kSegmentEnd,
    kSkip,
    kError,
    kDone,
    kBack,
    kAudioHead,
    kAudioChunk,
    kAudioEnd,
    kAudioError
  };
  Kind kind = Kind::kChunk;
  int64_t width = 0, height = 0;      // kStart
  int64_t segment = 0;                // kChunk, kSegmentEnd, kSkip, kBack
  int64_t timestamp_us = 0;           // kChunk, kAudioChunk; kAudioEnd's end
  int64_t duration_us = 0;            // kAudioChunk
  bool key = false;                   // kChunk
  std::string data;                   // kChunk, kAudioChunk, kAudioHead: bytes
  std::optional<std::string> alpha;   // kChunk: its alpha chunk's, if sent
  std::optional<PageColour> colour;   // kChunk, an encoder's first
  int64_t frames = 0;                 // kSegmentEnd: frames encoded in it
  int64_t index = 0;                  // kSkip: the frame's index
  std::string text;                   // kSkip: why; kError, kAudioError: what
  int64_t accepted = 0, skipped = 0;  // kDone
};

// False for anything that is not one of the page's messages.
bool decodePageMessage(std::string_view payload, PageMessage& msg);

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_MESSAGES_H_
