// Chunk sequences into the muxer: it never crashes, and a stream it
// finished without an error reads back with every frame it took.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "encoder/webm/ebml.h"
#include "encoder/webm/muxer.h"
#include "encoder/webm/testing/ebml_walk.h"
#include "encoder/webm/testing/memory_output.h"

namespace {

using namespace encoder::webm;

using testing::MemoryOutput;

size_t countBlocks(const std::string& b, size_t begin, size_t end) {
  auto kids = testing::Children(b, begin, end);
  if (!kids) std::abort();
  size_t n = 0;
  for (const auto& e : *kids) {
    if (e.id == kSimpleBlock) ++n;
    if (e.id == kSegment || e.id == kCluster)
      n += countBlocks(b, e.data, e.data + e.size);
  }
  return n;
}

}  // namespace

// Each step: a flags byte (bit 0 key, bit 1 a big jump in time), a time
// step in milliseconds and a payload length, then the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  MemoryOutput out(data[0] & 1);
  out.abort_on_bad_rewrite = true;
  Muxer mux(out, {1 + data[0], 1 + (data[0] >> 1), data[0] & 4 ? 33333333 : 0});
  size_t p = 1;
  int64_t t_us = 0;
  while (p + 3 <= size) {
    const uint8_t flags = data[p];
    int64_t step_ms = data[p + 1];
    if (flags & 2) step_ms *= 1000;
    if (flags & 4) step_ms = -step_ms;
    const size_t len = data[p + 2];
    p += 3;
    const size_t take = len < size - p ? len : size - p;
    t_us += step_ms * 1000 + (flags >> 4);
    (void)mux.AddFrame(
        {t_us, (flags & 1) != 0,
         std::string_view(reinterpret_cast<const char*>(data + p), take)});
    p += take;
  }
  if (!mux.Finish(t_us + 1000)) {
    if (countBlocks(out.bytes, 0, out.bytes.size()) !=
        static_cast<size_t>(mux.frames())) {
      std::abort();
    }
  }
  return 0;
}
