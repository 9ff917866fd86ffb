// The page's messages on the chunk binding, taken apart.
#ifndef ENCODER_WEBCODECS_MESSAGES_H_
#define ENCODER_WEBCODECS_MESSAGES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace encoder::webcodecs {

struct PageMessage {
  enum class Kind { kStart, kChunk, kSkip, kError, kDone };
  Kind kind = Kind::kChunk;
  int64_t width = 0, height = 0;      // kStart
  int64_t timestamp_us = 0;           // kChunk
  bool key = false;                   // kChunk
  std::string data;                   // kChunk: the chunk's bytes, decoded
  int64_t index = 0;                  // kSkip: the frame's index
  std::string text;                   // kSkip: why; kError: what
  int64_t accepted = 0, skipped = 0;  // kDone
};

// False for anything that is not one of the page's messages.
bool decodePageMessage(std::string_view payload, PageMessage& msg);

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_MESSAGES_H_
