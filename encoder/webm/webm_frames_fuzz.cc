// Fuzzes the frame counter: whatever the bytes, it must not crash, and the
// count must not depend on how the stream is cut into pieces.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "encoder/webm/webm_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] == 0 ? 1 : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1),
                               size - 1);

  encoder::WebMFrameCounter whole;
  whole.Feed(input);

  // Pieces of `step` bytes, every third one a single byte.
  encoder::WebMFrameCounter pieces;
  size_t pos = 0;
  for (size_t n = 0; pos < input.size(); ++n) {
    const size_t len = std::min(n % 3 == 2 ? 1 : step, input.size() - pos);
    pieces.Feed(input.substr(pos, len));
    pos += len;
  }

  if (whole.frames() != pieces.frames() || whole.ok() != pieces.ok())
    std::abort();
  if (!whole.ok() && (whole.stopped_at() != pieces.stopped_at() ||
                      whole.stopped_at() >= input.size())) {
    std::abort();
  }
  // Every block takes at least two header bytes.
  if (static_cast<uint64_t>(whole.frames()) > input.size() / 2) std::abort();
  return 0;
}
