// Segments of frames fed to SegmentOrder in an order the input picks: when
// the frames make a stream the muxer takes, the bytes are those of the
// muxer fed in stream order; otherwise, or after a call out of order, a
// call fails, every later one too, and what was written reads as a stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder/webm/ebml.h"
#include "encoder/webm/muxer.h"
#include "encoder/webm/segment_order.h"
#include "encoder/webm/testing/ebml_walk.h"
#include "encoder/webm/testing/memory_output.h"

namespace {

using namespace encoder::webm;

using testing::MemoryOutput;

void check(bool ok) {
  if (!ok) std::abort();
}

// Aborts unless the stream parses; returns how many blocks it holds.
size_t countBlocks(const std::string& b, size_t begin, size_t end) {
  auto kids = testing::Children(b, begin, end);
  check(kids.has_value());
  size_t n = 0;
  for (const auto& e : *kids) {
    if (e.id == kSimpleBlock || e.id == kBlockGroup) ++n;
    if (e.id == kSegment || e.id == kCluster)
      n += countBlocks(b, e.data, e.data + e.size);
  }
  return n;
}

struct Chunk {
  int64_t us;
  bool key;
  std::string data, alpha;
};

}  // namespace

// A flags byte: bit 0 a seekable output, bit 1 a DefaultDuration, bits 2-4
// the number of segments less one, bit 5 one call out of order: a second
// end of a segment or, with bit 6, a frame for it after its end. Then per
// segment a byte: bits 0-2 its number of frames, bit 3 its first frame a
// delta; per frame a byte: bits 0-5 its time step in 16 ms, bits 6-7 its
// length in 7 bytes. The bytes left pick, one per call, the segment whose
// next frame or end comes next; the first of them, modulo the number of
// segments, also counts the ends before the one the call out of order
// follows. Bit 7 of the flags gives the track alpha: each frame then has an
// alpha frame of 5 bytes per step of its length, one less step than its
// own, so that the shortest have none.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const bool alpha = flags & 128;
  const TrackInfo track{64, 48, flags & 2 ? 40'000'000 : 0, std::nullopt,
                        alpha};
  const size_t n_segments = 1 + ((flags >> 2) & 7);
  size_t p = 1;
  std::vector<std::vector<Chunk>> segs(n_segments);
  int64_t t_us = 0;
  bool first_frame = true;
  for (size_t s = 0; s < n_segments && p < size; ++s) {
    const uint8_t h = data[p++];
    for (int j = 0; j < (h & 7) && p < size; ++j) {
      const uint8_t f = data[p++];
      if (!first_frame) t_us += (f & 0x3F) * 16'000;
      first_frame = false;
      const bool key = j == 0 && !(h & 8);
      const size_t steps = f >> 6;
      segs[s].push_back(
          {t_us, key, std::string(steps * 7, static_cast<char>(s * 16 + j)),
           alpha && steps > 0
               ? std::string((steps - 1) * 5, static_cast<char>(~(s * 16 + j)))
               : ""});
    }
  }
  const int64_t end_us = t_us + 40'000;

  // The muxer fed in stream order; SegmentOrder also wants each segment to
  // begin with a key frame.
  MemoryOutput want(flags & 1);
  want.abort_on_bad_rewrite = true;
  bool takes = true;
  {
    Muxer mux(want, track);
    for (const auto& seg : segs) {
      for (size_t j = 0; j < seg.size(); ++j) {
        if (j == 0 && !seg[j].key) takes = false;
        if (mux.AddFrame({seg[j].us, seg[j].key, seg[j].data, seg[j].alpha}))
          takes = false;
      }
    }
    if (mux.Finish(end_us)) takes = false;
  }

  const bool misuse = flags & 32;
  const size_t misuse_after = p < size ? data[p] : 0;
  MemoryOutput out(flags & 1);
  out.abort_on_bad_rewrite = true;
  SegmentOrder w(out, track);
  std::vector<size_t> next(n_segments, 0);
  std::vector<bool> ended(n_segments, false);
  size_t ends = 0;
  base::Error first_err;
  // Every call after an error returns that error.
  auto call = [&](base::Error err) {
    if (first_err) {
      check(err && err.text() == first_err.text());
    } else {
      first_err = err;
    }
    if (first_err) check(w.held_bytes() == 0);
  };
  for (;;) {
    std::vector<size_t> open;
    for (size_t s = 0; s < n_segments; ++s) {
      if (!ended[s]) open.push_back(s);
    }
    if (open.empty()) break;
    const size_t s = open[p < size ? data[p++] % open.size() : 0];
    const auto seg = static_cast<int64_t>(s);
    if (next[s] < segs[s].size()) {
      const Chunk& c = segs[s][next[s]++];
      call(w.Add(seg, {c.us, c.key, c.data, c.alpha}));
    } else {
      call(w.EndSegment(seg));
      ended[s] = true;
      if (misuse && ends++ == misuse_after % n_segments) {
        const bool had_err = static_cast<bool>(first_err);
        base::Error err =
            flags & 64 ? w.Add(seg, {end_us, true, "late"}) : w.EndSegment(seg);
        check(static_cast<bool>(err));
        if (!had_err) {
          const std::string name = "segment " + std::to_string(s);
          check(err.text() == (flags & 64
                                   ? "frame for " + name + " after its end"
                                   : name + " ended twice"));
        }
        call(err);
      }
    }
    if (!first_err) {
      // Held: the frames of the segments after the first not ended.
      size_t current = 0;
      while (current < n_segments && ended[current]) ++current;
      int64_t held = 0, written = 0;
      for (size_t k = 0; k < n_segments; ++k) {
        for (size_t j = 0; j < next[k]; ++j) {
          if (k > current) {
            held += static_cast<int64_t>(segs[k][j].data.size() +
                                         segs[k][j].alpha.size());
          }
          if (k <= current) ++written;
        }
      }
      check(w.held_bytes() == held && w.frames() == written);
    }
  }
  call(w.Finish(end_us));
  check(w.held_bytes() == 0);
  if (takes && !misuse) {
    check(!first_err && out.bytes == want.bytes);
  } else {
    check(static_cast<bool>(first_err));
  }
  // Whatever was written reads as a stream; unless the muxer itself failed,
  // with every frame written.
  const size_t blocks = countBlocks(out.bytes, 0, out.bytes.size());
  if (takes) check(blocks == static_cast<size_t>(w.frames()));
  return 0;
}
