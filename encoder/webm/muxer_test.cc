#include "encoder/webm/muxer.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encoder/webm/ebml.h"
#include "encoder/webm/testing/ebml_walk.h"
#include "encoder/webm/testing/memory_output.h"
#include "encoder/webm/webm_frames.h"

namespace encoder::webm {
namespace {

using testing::Children;
using testing::Element;

using testing::MemoryOutput;

struct Block {
  int64_t ms;
  bool key;
  std::string data;
  std::string alpha;
  bool operator==(const Block&) const = default;
};
struct Cluster {
  int64_t ms;
  size_t pos;  // in the segment
  std::vector<Block> blocks;
};
// What a reader finds in the stream.
struct Parsed {
  bool segment_size_known = false;
  std::optional<double> duration_ms;
  int64_t width = 0, height = 0;
  // The Colour inside Video: element ID -> value.
  std::optional<std::map<uint32_t, uint64_t>> colour;
  std::map<uint32_t, uint64_t> seeks;  // element ID -> position in the segment
  std::vector<std::pair<int64_t, uint64_t>> cues;  // time, cluster position
  std::vector<Cluster> clusters;
  std::vector<uint32_t> top;  // the segment's children, in order
  std::optional<uint64_t> alpha_mode, max_addition_id;
  size_t simple_blocks = 0;
  // The children of each BlockGroup, in order.
  std::vector<std::vector<uint32_t>> groups;
};

// Fails the test when the stream does not parse.
Parsed Parse(const std::string& b) {
  Parsed p;
  auto top = Children(b, 0, b.size());
  EXPECT_TRUE(top && top->size() == 2 && (*top)[0].id == kEBML &&
              (*top)[1].id == kSegment);
  if (!top || top->size() != 2) return p;
  const Element seg = (*top)[1];
  p.segment_size_known = !seg.unknown_size;
  auto kids = Children(b, seg.data, seg.data + seg.size);
  EXPECT_TRUE(kids);
  if (!kids) return p;
  auto each = [&](const Element& parent, auto fn) {
    auto c = Children(b, parent.data, parent.data + parent.size);
    EXPECT_TRUE(c) << std::hex << parent.id;
    if (!c) return;
    for (const Element& e : *c) fn(e);
  };
  // A block's track, its time and the bytes after its flags.
  auto block = [&](const Element& f, int64_t cluster_ms, Block& out) {
    EXPECT_EQ(static_cast<uint8_t>(b[f.data]), 0x81);
    const int16_t off =
        static_cast<int16_t>((static_cast<uint8_t>(b[f.data + 1]) << 8) |
                             static_cast<uint8_t>(b[f.data + 2]));
    out.ms = cluster_ms + off;
    out.data = b.substr(f.data + 4, f.size - 4);
    return static_cast<uint8_t>(b[f.data + 3]);
  };
  int64_t prev_ms = -1;  // of the block before, for ReferenceBlocks
  for (const Element& e : *kids) {
    p.top.push_back(e.id);
    if (e.id == kSeekHead) {
      each(e, [&](const Element& seek) {
        uint32_t id = 0;
        uint64_t pos = 0;
        each(seek, [&](const Element& f) {
          if (f.id == kSeekID) id = static_cast<uint32_t>(testing::Uint(b, f));
          if (f.id == kSeekPosition) pos = testing::Uint(b, f);
        });
        p.seeks[id] = pos;
        // The position must name an element of that ID.
        auto at = Children(b, seg.data + pos, seg.data + seg.size);
        EXPECT_TRUE(at && !at->empty() && (*at)[0].id == id) << std::hex << id;
      });
    } else if (e.id == kInfo) {
      each(e, [&](const Element& f) {
        if (f.id == kDuration) p.duration_ms = testing::Float(b, f);
        if (f.id == kTimecodeScale) {
          EXPECT_EQ(testing::Uint(b, f), 1000000u);
        }
      });
    } else if (e.id == kTracks) {
      each(e, [&](const Element& entry) {
        each(entry, [&](const Element& f) {
          if (f.id == kMaxBlockAdditionID) {
            p.max_addition_id = testing::Uint(b, f);
          }
          if (f.id == kCodecID) {
            EXPECT_EQ(b.substr(f.data, f.size), "V_VP9");
          }
          if (f.id == kVideo) {
            each(f, [&](const Element& v) {
              if (v.id == kPixelWidth)
                p.width = static_cast<int64_t>(testing::Uint(b, v));
              if (v.id == kPixelHeight)
                p.height = static_cast<int64_t>(testing::Uint(b, v));
              if (v.id == kAlphaMode) p.alpha_mode = testing::Uint(b, v);
              if (v.id == kColour) {
                EXPECT_FALSE(p.colour) << "two Colour elements";
                p.colour.emplace();
                each(v, [&](const Element& c) {
                  (*p.colour)[c.id] = testing::Uint(b, c);
                });
              }
            });
          }
        });
      });
    } else if (e.id == kCluster) {
      Cluster c;
      c.pos = e.start - seg.data;
      EXPECT_FALSE(e.unknown_size);
      each(e, [&](const Element& f) {
        if (f.id == kTimecode) c.ms = static_cast<int64_t>(testing::Uint(b, f));
        if (f.id == kSimpleBlock) {
          Block blk;
          blk.key = (block(f, c.ms, blk) & 0x80) != 0;
          c.blocks.push_back(blk);
          ++p.simple_blocks;
          prev_ms = blk.ms;
        }
        if (f.id == kBlockGroup) {
          Block blk;
          std::optional<int64_t> ref;
          std::vector<uint32_t> ids;
          each(f, [&](const Element& g) {
            ids.push_back(g.id);
            if (g.id == kBlock) {
              EXPECT_EQ(block(g, c.ms, blk), 0) << "flags of a Block";
            }
            if (g.id == kBlockAdditions) {
              each(g, [&](const Element& more) {
                EXPECT_EQ(more.id, kBlockMore);
                each(more, [&](const Element& m) {
                  if (m.id == kBlockAddID) {
                    EXPECT_EQ(testing::Uint(b, m), 1u);
                  }
                  if (m.id == kBlockAdditional) {
                    blk.alpha = b.substr(m.data, m.size);
                  }
                });
              });
            }
            if (g.id == kReferenceBlock) ref = testing::Int(b, g);
          });
          EXPECT_TRUE(!ids.empty() && ids[0] == kBlock) << "Block first";
          // A reader finds the frame before at the time the reference names.
          blk.key = !ref;
          if (ref) {
            EXPECT_EQ(blk.ms + *ref, prev_ms) << blk.ms;
          }
          prev_ms = blk.ms;
          c.blocks.push_back(blk);
          p.groups.push_back(ids);
        }
      });
      p.clusters.push_back(c);
    } else if (e.id == kCues) {
      each(e, [&](const Element& point) {
        int64_t t = -1;
        uint64_t pos = 0;
        each(point, [&](const Element& f) {
          if (f.id == kCueTime) t = static_cast<int64_t>(testing::Uint(b, f));
          if (f.id == kCueTrackPositions) {
            each(f, [&](const Element& g) {
              if (g.id == kCueClusterPosition) pos = testing::Uint(b, g);
            });
          }
        });
        p.cues.push_back({t, pos});
      });
    }
  }
  return p;
}

// Frame i of a run at `fps` with a key frame every `key_every` frames.
std::vector<Block> Frames(int n, double fps, int key_every) {
  std::vector<Block> v;
  for (int i = 0; i < n; ++i) {
    v.push_back({static_cast<int64_t>(i * 1e6 / fps + 0.5), i % key_every == 0,
                 "frame" + std::to_string(i)});
  }
  return v;
}

// The frames with an alpha frame each, but for every third, which has none.
std::vector<Block> withAlpha(std::vector<Block> frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i % 3 != 2) frames[i].alpha = "alpha of " + frames[i].data;
  }
  return frames;
}

std::vector<Block> mux(Output& out, const std::vector<Block>& frames,
                       int64_t end_us, bool alpha = false) {
  Muxer m(out, {640, 480, 33333333, std::nullopt, alpha});
  for (const Block& f : frames) {
    EXPECT_FALSE(m.AddFrame({f.ms, f.key, f.data, f.alpha}))
        << f.ms;  // ms holds us here
  }
  EXPECT_FALSE(m.Finish(end_us));
  EXPECT_EQ(m.frames(), static_cast<int64_t>(frames.size()));
  std::vector<Block> want;
  for (const Block& f : frames)
    want.push_back({(f.ms + 500) / 1000, f.key, f.data, f.alpha});
  return want;
}

TEST(Muxer, FramesComeBackInClustersThatBeginAtKeyFrames) {
  struct Case {
    const char* name;
    std::vector<Block> frames;  // times in microseconds
    std::vector<int64_t> cluster_ms;
  };
  const Case cases[] = {
      {"one frame", Frames(1, 30, 1), {0}},
      {"key every 2 s", Frames(150, 30, 60), {0, 2000, 4000}},
      {"every frame key", Frames(65, 30, 1), {0, 1000, 2000}},
      // A cluster of more than 32.767 s cannot hold its blocks' offsets:
      // it closes at a frame that is not a key frame.
      {"long gap",
       {{0, true, "a"}, {30'000'000, false, "b"}, {40'000'000, false, "c"}},
       {0, 40000}},
  };
  for (const Case& c : cases) {
    for (bool seekable : {true, false}) {
      for (bool alpha : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (seekable ? " seekable" : " live") +
                     (alpha ? " alpha" : ""));
        MemoryOutput out(seekable);
        const int64_t end_us = c.frames.back().ms + 33333;
        std::vector<Block> want =
            mux(out, alpha ? withAlpha(c.frames) : c.frames, end_us, alpha);
        Parsed p = Parse(out.bytes);
        EXPECT_EQ(p.width, 640);
        EXPECT_EQ(p.height, 480);
        // With alpha every frame is a BlockGroup; without, a SimpleBlock.
        EXPECT_EQ(p.alpha_mode,
                  alpha ? std::optional<uint64_t>(1) : std::nullopt);
        EXPECT_EQ(p.max_addition_id,
                  alpha ? std::optional<uint64_t>(1) : std::nullopt);
        EXPECT_EQ(p.groups.size(), alpha ? want.size() : 0);
        EXPECT_EQ(p.simple_blocks, alpha ? 0 : want.size());
        // The run's frame counter on the output counts each frame once.
        WebMFrameCounter counter;
        counter.Feed(out.bytes);
        EXPECT_TRUE(counter.ok());
        EXPECT_EQ(counter.frames(), static_cast<int64_t>(want.size()));
        std::vector<Block> got;
        std::vector<int64_t> starts;
        for (const Cluster& cl : p.clusters) {
          starts.push_back(cl.ms);
          got.insert(got.end(), cl.blocks.begin(), cl.blocks.end());
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(starts, c.cluster_ms);
        EXPECT_EQ(p.segment_size_known, seekable);
        if (seekable) {
          ASSERT_TRUE(p.duration_ms);
          EXPECT_EQ(*p.duration_ms, static_cast<double>((end_us + 500) / 1000));
          EXPECT_EQ(p.seeks.size(), 3u);
          EXPECT_EQ(p.top.back(), kCues);
          // One cue per cluster that begins with a key frame, at its place.
          std::vector<std::pair<int64_t, uint64_t>> cues;
          for (const Cluster& cl : p.clusters) {
            if (cl.blocks.front().key) cues.push_back({cl.ms, cl.pos});
          }
          EXPECT_EQ(p.cues, cues);
        } else {
          EXPECT_FALSE(p.duration_ms);
          EXPECT_TRUE(p.seeks.empty());
          EXPECT_TRUE(p.cues.empty());
        }
      }
    }
  }
}

// A BlockGroup holds its Block first, then the alpha frame when there is
// one, then for a frame that is not a key frame the reference that says so;
// a key frame inside a cluster has none.
TEST(Muxer, AlphaFramesGoInBlockGroups) {
  const std::vector<Block> frames = {
      {0, true, "k0", "a0"},        {40'000, false, "d1", "a1"},
      {80'000, false, "d2", ""},    {120'000, true, "k3", ""},
      {160'000, false, "d4", "a4"},
  };
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "live");
    MemoryOutput out(seekable);
    const std::vector<Block> want = mux(out, frames, 200'000, true);
    Parsed p = Parse(out.bytes);
    ASSERT_EQ(p.clusters.size(), 1u);
    EXPECT_EQ(p.clusters[0].blocks, want);
    const std::vector<std::vector<uint32_t>> layouts = {
        {kBlock, kBlockAdditions},
        {kBlock, kBlockAdditions, kReferenceBlock},
        {kBlock, kReferenceBlock},
        {kBlock},
        {kBlock, kBlockAdditions, kReferenceBlock},
    };
    EXPECT_EQ(p.groups, layouts);
  }
}

// What was written before the end, or before a failure, is a stream a
// reader takes: the head and whole clusters of a segment of unknown size.
TEST(Muxer, UnfinishedStreamIsAValidPrefix) {
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable);
    MemoryOutput out(seekable, /*fail_at_write=*/3);
    Muxer m(out, {320, 240, 0});
    base::Error err;
    int added = 0;
    for (const Block& f : Frames(200, 30, 30)) {
      err = m.AddFrame({f.ms, f.key, f.data});
      if (err) break;
      ++added;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "disk full");
    EXPECT_EQ(m.Finish(0).text(), "disk full");  // the error stays
    Parsed p = Parse(out.bytes);
    EXPECT_FALSE(p.segment_size_known);
    EXPECT_FALSE(p.duration_ms);
    EXPECT_EQ(p.clusters.size(), 2u);  // head, two clusters, then the failure
    EXPECT_EQ(p.clusters.back().blocks.size(), 30u);
    EXPECT_GT(added, 60);
  }
}

TEST(Muxer, RefusesFramesAReaderCouldNotPlay) {
  struct Case {
    const char* name;
    std::vector<Block> frames;
    const char* error;
    std::optional<Colour> colour;
  };
  const Case cases[] = {
      {"first not key", {{0, false, "a"}}, "first frame is not a key frame"},
      {"alpha on a track without alpha",
       {{0, true, "a"}, {40'000, false, "b", "alpha"}},
       "alpha frame on a track without alpha"},
      {"same ms",
       {{0, true, "a"}, {1000, false, "b"}, {1400, false, "c"}},
       "frame time 1 ms does not follow 1 ms"},
      {"backwards",
       {{0, true, "a"}, {5000, false, "b"}, {2000, false, "c"}},
       "frame time 2 ms does not follow 5 ms"},
      {"negative", {{-1000, true, "a"}}, "negative frame timestamp -1000 us"},
      {"colour code below zero",
       {{0, true, "a"}},
       "colour code -1 out of range",
       Colour{.matrix = 1, .range = -1}},
      {"colour code over a byte",
       {{0, true, "a"}},
       "colour code 256 out of range",
       Colour{.primaries = 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryOutput out(true);
    Muxer m(out, {320, 240, 0, c.colour});
    base::Error err;
    for (const Block& f : c.frames) {
      err = m.AddFrame({f.ms, f.key, f.data, f.alpha});
      if (err) break;
    }
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(m.AddFrame({100'000'000, true, "z"}).text(), c.error);
  }
}

// The track's Colour, when there is one, holds the four codes under the IDs
// a player reads them from; without one there is no Colour at all.
TEST(Muxer, WritesTheTrackColourWhenSet) {
  struct Case {
    const char* name;
    std::optional<Colour> colour;
    std::optional<std::map<uint32_t, uint64_t>> want;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"full-range BT.709",
       Colour{.matrix = 1, .range = 2, .transfer = 1, .primaries = 1},
       std::map<uint32_t, uint64_t>{{kMatrixCoefficients, 1},
                                    {kRange, 2},
                                    {kTransferCharacteristics, 1},
                                    {kPrimaries, 1}}},
      // Distinct codes, so that two swapped fields show.
      {"all different",
       Colour{.matrix = 9, .range = 1, .transfer = 16, .primaries = 12},
       std::map<uint32_t, uint64_t>{{kMatrixCoefficients, 9},
                                    {kRange, 1},
                                    {kTransferCharacteristics, 16},
                                    {kPrimaries, 12}}},
      {"unspecified", Colour{},
       std::map<uint32_t, uint64_t>{{kMatrixCoefficients, 2},
                                    {kRange, 0},
                                    {kTransferCharacteristics, 2},
                                    {kPrimaries, 2}}},
  };
  for (const Case& c : cases) {
    for (bool seekable : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (seekable ? " seekable" : " live"));
      MemoryOutput out(seekable);
      Muxer m(out, {640, 360, 0, c.colour});
      ASSERT_FALSE(m.AddFrame({0, true, "key"}));
      ASSERT_FALSE(m.AddFrame({40'000, false, "delta"}));
      ASSERT_FALSE(m.Finish(80'000));
      // Parse also checks that the SeekHead still points at each element.
      Parsed p = Parse(out.bytes);
      EXPECT_EQ(p.width, 640);
      EXPECT_EQ(p.height, 360);
      EXPECT_EQ(p.colour, c.want);
      ASSERT_EQ(p.clusters.size(), 1u);
      EXPECT_EQ(p.clusters[0].blocks.size(), 2u);
    }
  }
}

TEST(Muxer, NoFramesWritesNothing) {
  MemoryOutput out(true);
  Muxer m(out, {320, 240, 0});
  EXPECT_FALSE(m.Finish(1000000));
  EXPECT_EQ(out.bytes, "");
}

TEST(Ebml, SizesAvoidTheUnknownPattern) {
  struct Case {
    uint64_t size;
    std::string want;
  };
  const Case cases[] = {
      {0, "\x80"},
      {126, "\xFE"},
      {127, std::string("\x40\x7F", 2)},  // 0xFF would mean unknown
      {16382, "\x7F\xFE"},
      {16383, std::string("\x20\x3F\xFF", 3)},
  };
  for (const Case& c : cases) {
    std::string out;
    PutSize(out, c.size);
    EXPECT_EQ(out, c.want) << c.size;
  }
}

// References point back in time: the sign must survive the fewest bytes.
TEST(Ebml, SignedIntegersInTheFewestBytes) {
  struct Case {
    int64_t v;
    std::string want;  // after the ID
  };
  const Case cases[] = {
      {-40, "\x81\xD8"},
      {-128, "\x81\x80"},
      {-129, "\x82\xFF\x7F"},
      {127, "\x81\x7F"},
      {128, std::string("\x82\x00\x80", 3)},
      {-32768, std::string("\x82\x80\x00", 3)},
      {-40000, "\x83\xFF\x63\xC0"},
  };
  for (const Case& c : cases) {
    std::string out;
    PutInt(out, kReferenceBlock, c.v);
    EXPECT_EQ(out, "\xFB" + c.want) << c.v;
  }
}

}  // namespace
}  // namespace encoder::webm
