// Chunk sequences into the muxer: it never crashes, and a stream it
// finished without an error reads back with every frame it took, alpha
// frames and key flags included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder/webm/ebml.h"
#include "encoder/webm/muxer.h"
#include "encoder/webm/testing/ebml_walk.h"
#include "encoder/webm/testing/memory_output.h"

namespace {

using namespace encoder::webm;

using testing::MemoryOutput;

struct Read {
  bool key;
  std::string data, alpha;
  bool operator==(const Read&) const = default;
};

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<testing::Element> children(const std::string& b,
                                       const testing::Element& e) {
  auto kids = testing::Children(b, e.data, e.data + e.size);
  check(kids.has_value());
  return *kids;
}

// The blocks of the stream; aborts unless it parses and a track with alpha
// holds only BlockGroups, one without only SimpleBlocks.
void readBlocks(const std::string& b, size_t begin, size_t end, bool alpha,
                std::vector<Read>& out) {
  auto kids = testing::Children(b, begin, end);
  check(kids.has_value());
  for (const auto& e : *kids) {
    if (e.id == kSegment || e.id == kCluster) {
      readBlocks(b, e.data, e.data + e.size, alpha, out);
    } else if (e.id == kSimpleBlock) {
      check(!alpha && e.size >= 4);
      out.push_back({(static_cast<uint8_t>(b[e.data + 3]) & 0x80) != 0,
                     b.substr(e.data + 4, e.size - 4), ""});
    } else if (e.id == kBlockGroup) {
      check(alpha);
      const auto group = children(b, e);
      check(!group.empty() && group[0].id == kBlock && group[0].size >= 4 &&
            b[group[0].data + 3] == 0);
      Read r{true, b.substr(group[0].data + 4, group[0].size - 4), ""};
      for (const auto& g : group) {
        if (g.id == kReferenceBlock) r.key = false;
        if (g.id != kBlockAdditions) continue;
        for (const auto& more : children(b, g)) {
          for (const auto& m : children(b, more)) {
            if (m.id == kBlockAddID) check(testing::Uint(b, m) == 1);
            if (m.id == kBlockAdditional) r.alpha = b.substr(m.data, m.size);
          }
        }
      }
      out.push_back(r);
    }
  }
}

}  // namespace

// The first byte: bit 0 a seekable output, bit 2 a DefaultDuration, bit 3
// a track with alpha. Each step: a flags byte (bit 0 key, bit 1 a big jump
// in time, bit 2 backwards, bit 3 the payload's second half an alpha
// frame), a time step in milliseconds and a payload length, then the
// payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  MemoryOutput out(data[0] & 1);
  out.abort_on_bad_rewrite = true;
  const bool alpha = data[0] & 8;
  Muxer mux(out, {1 + data[0], 1 + (data[0] >> 1), data[0] & 4 ? 33333333 : 0,
                  std::nullopt, alpha});
  std::vector<Read> taken;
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
    std::string_view payload(reinterpret_cast<const char*>(data + p), take);
    std::string_view alpha_frame;
    if (flags & 8) {
      alpha_frame = payload.substr(take / 2);
      payload = payload.substr(0, take / 2);
    }
    const bool key = (flags & 1) != 0;
    if (!mux.AddFrame({t_us, key, payload, alpha_frame})) {
      taken.push_back({key, std::string(payload), std::string(alpha_frame)});
    }
    p += take;
  }
  if (!mux.Finish(t_us + 1000)) {
    std::vector<Read> got;
    readBlocks(out.bytes, 0, out.bytes.size(), alpha, got);
    check(got == taken && static_cast<size_t>(mux.frames()) == taken.size());
  }
  return 0;
}
