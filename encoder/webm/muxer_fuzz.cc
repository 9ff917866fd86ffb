// Chunk sequences into the muxer: it never crashes, and a stream it
// finished without an error reads back with every frame it took, alpha
// frames and key flags included, the audio packets it took but for some
// dropped at the end, and every block in time order.
#include <algorithm>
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

struct Stream {
  std::vector<Read> video, audio;
  int64_t cluster_ms = 0, last_ms = -1;
  bool padded = false;  // an audio block with DiscardPadding came
};

// A block's track, checking that its time does not go back.
uint8_t track(const std::string& b, const testing::Element& e, Stream& s) {
  check(e.size >= 4);
  const int64_t ms =
      s.cluster_ms +
      static_cast<int16_t>((static_cast<uint8_t>(b[e.data + 1]) << 8) |
                           static_cast<uint8_t>(b[e.data + 2]));
  check(ms >= s.last_ms);
  s.last_ms = ms;
  const auto t = static_cast<uint8_t>(b[e.data]);
  check(t == 0x81 || t == 0x82);
  return t & 0x7F;
}

// The blocks of the stream; aborts unless it parses, a video track with
// alpha holds only BlockGroups, one without only SimpleBlocks, and the
// audio only key SimpleBlocks but for a last BlockGroup with DiscardPadding.
void readBlocks(const std::string& b, size_t begin, size_t end, bool alpha,
                Stream& s) {
  auto kids = testing::Children(b, begin, end);
  check(kids.has_value());
  for (const auto& e : *kids) {
    if (e.id == kSegment || e.id == kCluster) {
      readBlocks(b, e.data, e.data + e.size, alpha, s);
    } else if (e.id == kTimecode) {
      s.cluster_ms = static_cast<int64_t>(testing::Uint(b, e));
    } else if (e.id == kSimpleBlock) {
      const bool key = (static_cast<uint8_t>(b[e.data + 3]) & 0x80) != 0;
      const bool audio = track(b, e, s) == 2;
      check(audio ? key && !s.padded : !alpha);
      (audio ? s.audio : s.video)
          .push_back({key, b.substr(e.data + 4, e.size - 4), ""});
    } else if (e.id == kBlockGroup) {
      const auto group = children(b, e);
      check(!group.empty() && group[0].id == kBlock && group[0].size >= 4 &&
            b[group[0].data + 3] == 0);
      if (track(b, group[0], s) == 2) {
        check(!s.padded && group.size() == 2 && group[1].id == kDiscardPadding);
        s.padded = true;
        s.audio.push_back(
            {true, b.substr(group[0].data + 4, group[0].size - 4), ""});
        continue;
      }
      check(alpha);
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
      s.video.push_back(r);
    }
  }
}

}  // namespace

// The first byte: bit 0 a seekable output, bit 2 a DefaultDuration, bit 3
// a track with alpha, bit 4 an audio track. Each step: a flags byte (bit 0
// key, bit 1 a big jump in time, bit 2 backwards, bit 3 the payload's
// second half an alpha frame), a time step in milliseconds and a payload
// length, then the payload. With an audio track, bit 7 of the flags makes
// the step the audio's, on its own clock: bit 0 its end, with the step as
// the padding in 0.1 ms, else a packet, of 20 ms unless bit 3.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  MemoryOutput out(data[0] & 1);
  out.abort_on_bad_rewrite = true;
  const bool alpha = data[0] & 8;
  TrackInfo info{1 + data[0], 1 + (data[0] >> 1), data[0] & 4 ? 33333333 : 0,
                 std::nullopt, alpha};
  const bool audio = data[0] & 16;
  if (audio) {
    info.audio =
        AudioTrack{std::string("OpusHead\x01\x02\x38\x01\x80\xBB"
                               "\x00\x00\x00\x00\x00",
                               19)};
  }
  Muxer mux(out, info);
  std::vector<Read> taken, taken_audio;
  size_t p = 1;
  int64_t t_us = 0, audio_us = 0;
  while (p + 3 <= size) {
    const uint8_t flags = data[p];
    int64_t step_ms = data[p + 1];
    if (flags & 2) step_ms *= 1000;
    if (flags & 4) step_ms = -step_ms;
    const size_t len = data[p + 2];
    p += 3;
    const size_t take = len < size - p ? len : size - p;
    std::string_view payload(reinterpret_cast<const char*>(data + p), take);
    if (audio && (flags & 0x80)) {
      p += take;
      if (flags & 1) {
        (void)mux.EndAudio(step_ms * 100'000);
        continue;
      }
      audio_us += step_ms * 1000 + (flags >> 4 & 7);
      if (!mux.AddAudio({audio_us, payload, flags & 8 ? 0 : 20'000})) {
        taken_audio.push_back({true, std::string(payload), ""});
      }
      continue;
    }
    t_us += step_ms * 1000 + (flags >> 4);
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
    Stream got;
    readBlocks(out.bytes, 0, out.bytes.size(), alpha, got);
    check(got.video == taken &&
          static_cast<size_t>(mux.frames()) == taken.size());
    // Only the end of the audio can be dropped; none without video.
    check(got.audio.size() <= taken_audio.size() &&
          std::equal(got.audio.begin(), got.audio.end(), taken_audio.begin()));
  }
  return 0;
}
