/*
 * Checks the muxer by writing streams into memory and reading the bytes back, with separate checks
 * of two EBML integer writers. Parse walks the output into a Parsed, and the tests compare that
 * with tables of expected clusters, blocks and cues. Frames, withAlpha and mux build the video
 * inputs and the blocks they should come back as; opusHead and withAudio add an audio track. Most
 * stream tests run with a seekable and a live output, as just the seekable one gets a duration, a
 * seek head and cues once finished. Refusal tests compare exact error texts and expect the first
 * error to stay.
 */
#include "encoder/webm/muxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// One type serves both as input to the muxer and as what Parse finds, so a whole run can be
// compared with a single EXPECT_EQ.
struct Block {
  // Milliseconds in what Parse returns, but microseconds in the input frames, which are passed to
  // AddFrame unscaled.
  int64_t ms;
  // Parse takes it from the flag bit of a SimpleBlock, or from the absence of a ReferenceBlock in
  // a BlockGroup.
  bool key;
  std::string data;
  std::string alpha;
  // The default is the video track's number, so expected video blocks that leave it out still
  // equal parsed ones.
  uint64_t track = 1;
  // In nanoseconds; empty when the block has no DiscardPadding, which differs from a padding of 0.
  std::optional<int64_t> discard_padding;
  // Compares the track and the padding too, so an audio block among the video ones makes the lists
  // unequal.
  bool operator==(const Block&) const = default;
};
struct Cluster {
  int64_t ms;
  // Counted from the segment's first data byte, the same base as seek and cue positions, so they
  // compare without conversion.
  size_t pos;  // in the segment
  std::vector<Block> blocks;
};
// What a reader finds in the stream.
struct Parsed {
  // False on a live output, and on a seekable one until Finish has succeeded.
  bool segment_size_known = false;
  // The Duration element as stored. Its unit is the TimecodeScale, which Parse checks to be
  // 1,000,000 ns, so the number is milliseconds.
  std::optional<double> duration_ms;
  int64_t width = 0, height = 0;
  // The Colour inside Video: element ID -> value.
  std::optional<std::map<uint32_t, uint64_t>> colour;
  std::map<uint32_t, uint64_t> seeks;  // element ID -> position in the segment
  std::vector<std::pair<int64_t, uint64_t>> cues;  // time, cluster position
  // One entry for each CueTrack met, over all cue points.
  std::vector<uint64_t> cue_tracks;
  std::vector<Cluster> clusters;
  std::vector<uint32_t> top;  // the segment's children, in order
  // Empty means the element is absent, which a track without alpha must show; a stored 0 would not
  // pass for that.
  std::optional<uint64_t> alpha_mode, max_addition_id;
  // Video only: Parse leaves audio blocks out of this count and out of the groups below.
  size_t simple_blocks = 0;
  // The children of each BlockGroup, in order.
  std::vector<std::vector<uint32_t>> groups;
  // The audio track's entry and its Audio: element ID -> content.
  std::map<uint32_t, std::string> audio_entry, audio;
};

// Fails the test when the stream does not parse.
Parsed Parse(const std::string& b) {
  Parsed p;
  auto top = Children(b, 0, b.size());
  EXPECT_TRUE(top && top->size() == 2 && (*top)[0].id == kEBML &&
              (*top)[1].id == kSegment);
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
  // this return keeps the next lines from indexing a missing element.
  if (!top || top->size() != 2) return p;
  const Element seg = (*top)[1];
  p.segment_size_known = !seg.unknown_size;
  auto kids = Children(b, seg.data, seg.data + seg.size);
  EXPECT_TRUE(kids);
  if (!kids) return p;
  // Calls fn on each child of parent. A parent that does not parse is reported by its ID and
  // skipped, and the walk goes on with the rest, so one bad element still leaves the others to
  // compare.
  auto each = [&](const Element& parent, auto fn) {
    auto c = Children(b, parent.data, parent.data + parent.size);
    EXPECT_TRUE(c) << std::hex << parent.id;
    if (!c) return;
    for (const Element& e : *c) fn(e);
  };
  // A block's track, its time and the bytes after its flags.
  auto block = [&](const Element& f, int64_t cluster_ms, Block& out) {
    // The track number is a one-byte EBML integer whose top bit marks its length: 0x81 is track 1
    // and 0x82 is track 2.
    out.track = static_cast<uint8_t>(b[f.data]) & 0x7F;
    EXPECT_TRUE(out.track == 1 || out.track == 2) << out.track;
    // The offset is big-endian and signed, hence the cast to 16 bits before it is widened. Bytes
    // 0x75 0x30 give 30000, so a block in a cluster at 0 ms is at 30 s; the largest offset is
    // 32767 ms.
    const int16_t off =
        static_cast<int16_t>((static_cast<uint8_t>(b[f.data + 1]) << 8) |
                             static_cast<uint8_t>(b[f.data + 2]));
    out.ms = cluster_ms + off;
    // Four bytes come before the payload: one for the track, two for the offset and one for the
    // flags.
    out.data = b.substr(f.data + 4, f.size - 4);
    // The flags go back to the caller because their meaning depends on the container: a
    // SimpleBlock has its key bit there, while a Block must have 0.
    return static_cast<uint8_t>(b[f.data + 3]);
  };
  // Kept outside the cluster loop because a reference may reach into the cluster before: with
  // alpha, the long gap's frame at 40000 ms opens a cluster and refers to the one at 30000 ms.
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
        // Children starts reading at the stored position, so a position off by even one byte gives
        // another ID or no parse at all.
        EXPECT_TRUE(at && !at->empty() && (*at)[0].id == id) << std::hex << id;
      });
    } else if (e.id == kInfo) {
      each(e, [&](const Element& f) {
        if (f.id == kDuration) p.duration_ms = testing::Float(b, f);
        if (f.id == kTimecodeScale) {
          // One tick is 1 ms, which lets block times, cue times and the duration be used below
          // without scaling.
          EXPECT_EQ(testing::Uint(b, f), 1000000u);
        }
      });
    } else if (e.id == kTracks) {
      each(e, [&](const Element& entry) {
        // The type is found in a pass of its own, since how the other fields are read depends on
        // it and this way their order does not matter.
        uint64_t type = 0;
        each(entry, [&](const Element& f) {
          if (f.id == kTrackType) type = testing::Uint(b, f);
        });
        if (type == 2) {
          each(entry, [&](const Element& f) {
            // Content is kept as raw bytes, so the comparison also catches an integer written with
            // more bytes than it needs.
            p.audio_entry[f.id] = b.substr(f.data, f.size);
            // Leaves the lambda for this child only; the other fields of the entry are still
            // visited.
            if (f.id != kAudio) return;
            each(f, [&](const Element& a) {
              p.audio[a.id] = b.substr(a.data, a.size);
            });
          });
          return;
        }
        EXPECT_EQ(type, 1u);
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
                // Set before its children are read, so that an empty Colour element still differs
                // from none.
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
      // The cluster's children are read in order and each block's time is added to c.ms at once,
      // so the Timecode has to come before the blocks.
      Cluster c;
      c.pos = e.start - seg.data;
      // Clusters have a known size even on a live output; only the segment's size may stay
      // unknown.
      EXPECT_FALSE(e.unknown_size);
      each(e, [&](const Element& f) {
        if (f.id == kTimecode) c.ms = static_cast<int64_t>(testing::Uint(b, f));
        if (f.id == kSimpleBlock) {
          Block blk;
          // The call to block also fills in the track, which the check after the push depends on.
          blk.key = (block(f, c.ms, blk) & 0x80) != 0;
          c.blocks.push_back(blk);
          // Audio is stored with the cluster but must not move prev_ms: a ReferenceBlock names the
          // video frame before, whatever audio lies between.
          if (blk.track == 2) return;
          ++p.simple_blocks;
          prev_ms = blk.ms;
        }
        if (f.id == kBlockGroup) {
          Block blk;
          std::optional<int64_t> ref;
          // The order is kept, not just the set, since tests compare the exact layout of each
          // group.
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
            if (g.id == kDiscardPadding) {
              blk.discard_padding = testing::Int(b, g);
            }
          });
          EXPECT_TRUE(!ids.empty() && ids[0] == kBlock) << "Block first";
          // A reader finds the frame before at the time the reference names.
          blk.key = !ref;
          // The reference is relative to the block: a frame at 80 ms after one at 40 ms must carry
          // -40.
          if (ref) {
            EXPECT_EQ(blk.ms + *ref, prev_ms) << blk.ms;
          }
          c.blocks.push_back(blk);
          if (blk.track == 2) {
            // Audio uses a BlockGroup for nothing but its padding; other audio packets are
            // SimpleBlocks, so these two children are the only layout allowed.
            EXPECT_EQ(ids, (std::vector<uint32_t>{kBlock, kDiscardPadding}));
            return;
          }
          prev_ms = blk.ms;
          p.groups.push_back(ids);
        }
      });
      p.clusters.push_back(c);
    } else if (e.id == kCues) {
      each(e, [&](const Element& point) {
        // A point without a CueTime keeps -1, which matches no expected cue.
        int64_t t = -1;
        uint64_t pos = 0;
        each(point, [&](const Element& f) {
          if (f.id == kCueTime) t = static_cast<int64_t>(testing::Uint(b, f));
          if (f.id == kCueTrackPositions) {
            each(f, [&](const Element& g) {
              if (g.id == kCueClusterPosition) pos = testing::Uint(b, g);
              if (g.id == kCueTrack)
                p.cue_tracks.push_back(testing::Uint(b, g));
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
    // Rounds to the nearest microsecond: at 30 fps frame 1 is at 33333 and frame 2 at 66667. With
    // a key_every of 1 every frame is a key frame.
    v.push_back({static_cast<int64_t>(i * 1e6 / fps + 0.5), i % key_every == 0,
                 "frame" + std::to_string(i)});
  }
  return v;
}

// The frames with an alpha frame each, but for every third, which has none.
std::vector<Block> withAlpha(std::vector<Block> frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    // The frames at 0, 1, 3 and 4 get one and that at 2 does not, so runs of three or more cover
    // both kinds of group.
    if (i % 3 != 2) frames[i].alpha = "alpha of " + frames[i].data;
  }
  return frames;
}

// Writes all the frames, finishes at end_us and returns the blocks Parse should then find. Any
// error on the way fails the test, as an Error converts to true when it holds one.
std::vector<Block> mux(Output& out, const std::vector<Block>& frames,
                       int64_t end_us, bool alpha = false) {
  Muxer m(out, {640, 480, 33333333, std::nullopt, alpha});
  for (const Block& f : frames) {
    EXPECT_FALSE(m.AddFrame({f.ms, f.key, f.data, f.alpha}))
        << f.ms;  // ms holds us here
  }
  EXPECT_FALSE(m.Finish(end_us));
  EXPECT_EQ(m.frames(), static_cast<int64_t>(frames.size()));
  // The stream holds milliseconds, rounded to the nearest: 33333 us comes back as 33 and 66667 us
  // as 67.
  std::vector<Block> want;
  for (const Block& f : frames)
    want.push_back({(f.ms + 500) / 1000, f.key, f.data, f.alpha});
  return want;
}

// Runs each case on both kinds of output, with and without alpha; cluster times and frames must
// not depend on either.
TEST(Muxer, FramesComeBackInClustersThatBeginAtKeyFrames) {
  struct Case {
    const char* name;
    std::vector<Block> frames;  // times in microseconds
    std::vector<int64_t> cluster_ms;
  };
  // With a key frame every 60 frames at 30 fps, clusters begin at 0, 2000 and 4000 ms. When every
  // frame is a key frame they still begin only once a second, at frames 0, 30 and 60, so a key
  // frame alone does not close a cluster.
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
        // One frame's length at 30 fps after the last frame's time, still in microseconds.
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
        // The size can be filled in only where the output can go back to the segment's head.
        EXPECT_EQ(p.segment_size_known, seekable);
        if (seekable) {
          ASSERT_TRUE(p.duration_ms);
          // The duration is rounded like the frame times: one frame ending at 33333 us gives 33
          // ms.
          EXPECT_EQ(*p.duration_ms, static_cast<double>((end_us + 500) / 1000));
          EXPECT_EQ(p.seeks.size(), 3u);
          // Cues hold the positions of all the clusters, so they come after the last one.
          EXPECT_EQ(p.top.back(), kCues);
          // One cue per cluster that begins with a key frame, at its place.
          std::vector<std::pair<int64_t, uint64_t>> cues;
          for (const Cluster& cl : p.clusters) {
            // The long gap's cluster at 40000 ms begins with a frame that is no key frame. A
            // player could not start there, so that run has a cue at 0 only.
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
  // Covers alpha and no alpha, on key frames and on others. The key frame at 120 ms comes too soon
  // after the start of the cluster to open a new one, so it is the key frame inside a cluster.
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
    // An ASSERT, because the next check indexes the first cluster.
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
    // The writes that succeed are the head and two whole clusters. Blocks are not written one by
    // one, so the failure cannot leave half a cluster behind.
    MemoryOutput out(seekable, /*fail_at_write=*/3);
    Muxer m(out, {320, 240, 0});
    base::Error err;
    int added = 0;
    // At 30 fps with a key frame every 30, each cluster spans one second, and 200 frames are
    // enough to reach the failing write before the run ends.
    for (const Block& f : Frames(200, 30, 30)) {
      err = m.AddFrame({f.ms, f.key, f.data});
      if (err) break;
      ++added;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "disk full");
    EXPECT_EQ(m.Finish(0).text(), "disk full");  // the error stays
    Parsed p = Parse(out.bytes);
    // Holds for the seekable output too: the size and the duration are filled in by a Finish that
    // succeeds, and this one did not.
    EXPECT_FALSE(p.segment_size_known);
    EXPECT_FALSE(p.duration_ms);
    EXPECT_EQ(p.clusters.size(), 2u);  // head, two clusters, then the failure
    EXPECT_EQ(p.clusters.back().blocks.size(), 30u);
    // Two clusters of 30 frames were written before the failure, so more than 60 frames must have
    // been accepted by then.
    EXPECT_GT(added, 60);
  }
}

// Each case ends in a refusal with an exact text. The muxer then keeps that error, even for a
// frame that would be fine by itself.
TEST(Muxer, RefusesFramesAReaderCouldNotPlay) {
  struct Case {
    const char* name;
    std::vector<Block> frames;
    const char* error;
    std::optional<Colour> colour;
  };
  // Times are compared after rounding to milliseconds: 1000 us and 1400 us both become 1 ms, so
  // the second is refused though it is later. A bad colour code comes up at the first AddFrame, as
  // the constructor has no result to report it in.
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
    // A key frame at 100 s is later than every frame in the table, so only the kept error can
    // refuse it.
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
  // A default Colour is still written, with codes 2, 0, 2 and 2; only an empty optional leaves the
  // element out.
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
      // Compares presence as well as content: a missing Colour, an extra child or a swapped code
      // each fails.
      EXPECT_EQ(p.colour, c.want);
      ASSERT_EQ(p.clusters.size(), 1u);
      EXPECT_EQ(p.clusters[0].blocks.size(), 2u);
    }
  }
}

// Finish succeeds on an empty run and leaves the output untouched, so not even the head may be
// written before there is a frame.
TEST(Muxer, NoFramesWritesNothing) {
  MemoryOutput out(true);
  Muxer m(out, {320, 240, 0});
  EXPECT_FALSE(m.Finish(1000000));
  EXPECT_EQ(out.bytes, "");
}

// An OpusHead as the encoder gives it: version 1, input at 48 kHz, no gain,
// mapping family 0.
std::string opusHead(int channels, int pre_skip) {
  // Gives 19 bytes: 8 of the name, 1 version, 1 channel count, 2 of pre-skip and the 7 appended
  // last. The refusal tests pass 0 channels on purpose.
  std::string h = "OpusHead\x01";
  h += static_cast<char>(channels);
  // The pre-skip is little-endian: 312 is 0x0138, stored as 0x38 then 0x01.
  h += static_cast<char>(pre_skip & 0xFF);
  h += static_cast<char>(pre_skip >> 8);
  // The explicit length is needed because the literal holds zero bytes, at which a plain C string
  // would end.
  h += std::string("\x80\xBB\x00\x00\x00\x00\x00", 7);
  return h;
}

// Works on its own copy of the track and returns it. The default head is stereo with a pre-skip of
// 312 samples, 6.5 ms at 48 kHz, which the expected paddings further down depend on.
TrackInfo withAudio(TrackInfo track, std::string head = opusHead(2, 312)) {
  track.audio = AudioTrack{std::move(head)};
  return track;
}

// The lowest `bytes` bytes of v, most significant first and with leading zeros kept: 0x1234 in 3
// bytes is 00 12 34. At most 8 bytes, since the shift must stay below 64.
std::string bigEndian(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i)
    s.push_back(static_cast<char>(v >> 8 * i));
  return s;
}

// The audio track's entry carries what a decoder needs from the OpusHead;
// the video's entry is as it was.
TEST(MuxerAudio, TrackEntryCarriesTheOpusHead) {
  struct Case {
    int channels, pre_skip;
    uint64_t codec_delay_ns;
  };
  // The delay is the pre-skip at 48 kHz in nanoseconds: 312 / 48000 s is 6,500,000 ns and 3840 /
  // 48000 s is 80,000,000 ns.
  const Case cases[] = {{2, 312, 6'500'000},
                        {1, 312, 6'500'000},
                        {2, 0, 0},
                        {1, 3840, 80'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, pre-skip " +
                 std::to_string(c.pre_skip));
    MemoryOutput out(true);
    const std::string head = opusHead(c.channels, c.pre_skip);
    ASSERT_EQ(head.size(), 19u);
    Muxer m(out, withAudio({64, 48, 0}, head));
    ASSERT_FALSE(m.AddAudio({0, "a0", 20'000}));
    ASSERT_FALSE(m.AddFrame({0, true, "v0"}));
    ASSERT_FALSE(m.Finish(40'000));
    Parsed p = Parse(out.bytes);
    EXPECT_EQ(p.width, 64);
    // The shortest big-endian form: 6,500,000 is 0x632EA0 and takes 3 bytes. For 0 there is no
    // nonzero byte to find, so the minimum with 7 keeps the last byte and yields a single zero.
    auto uint = [](uint64_t v) {
      std::string s = bigEndian(v, 8);
      return s.substr(std::min(s.find_first_not_of('\0'), size_t{7}));
    };
    // Map equality also refuses fields not listed here. The Audio element is compared with itself
    // on purpose, as its children are checked one by one afterwards.
    const std::map<uint32_t, std::string> entry = {
        {kTrackNumber, "\x02"},
        {kTrackUID, "\x02"},
        {kTrackType, "\x02"},
        {kFlagLacing, std::string(1, '\0')},
        {kCodecID, "A_OPUS"},
        {kCodecPrivate, head},
        {kCodecDelay, uint(c.codec_delay_ns)},
        {kSeekPreRoll, uint(80'000'000)},
        {kAudio, p.audio_entry[kAudio]},
    };
    EXPECT_EQ(p.audio_entry, entry);
    const std::map<uint32_t, std::string> audio = {
        {kChannels, std::string(1, static_cast<char>(c.channels))},
        {kSamplingFrequency, bigEndian(0x40E7700000000000, 8)},  // 48000.0
    };
    EXPECT_EQ(p.audio, audio);
  }
}

// Where each block lands: clusters begin at video frames as without audio,
// audio goes into the cluster whose span holds its time, before a video
// block of the same time; the track ends with the video.
TEST(MuxerAudio, AudioGoesIntoTheClusterThatHoldsItsTime) {
  // One expected layout per case, whatever the output, the alpha and the order in which audio and
  // video are handed over.
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, bool>> video;  // ms, key
    std::vector<int64_t> audio;                   // ms, 20 ms each
    // Empty means EndAudio is not called; 0 means it is called without padding, and then no
    // DiscardPadding is expected.
    std::optional<int64_t> end_padding_ns;        // EndAudio when set
    int64_t end_ms;
    // Each cluster's time and its blocks: v<ms> a video frame, a<ms> an
    // audio packet, :<ns> its DiscardPadding.
    std::vector<std::pair<int64_t, std::string>> clusters;
    // Times of the clusters that a video key frame begins; clusters holding only audio have none.
    std::vector<int64_t> cues;
  };
  const std::vector<std::pair<int64_t, bool>> two_s = {
      {0, true}, {500, false}, {1000, true}, {1500, false}};
  std::vector<int64_t> every_250;
  // Twelve packets, the last at 2750 ms, well past that case's end at 2500 ms.
  for (int64_t t = 0; t <= 2750; t += 250) every_250.push_back(t);
  // Paddings follow from the 6.5 ms delay and 20 ms packets. A packet at 2500 ms plays from 2493.5
  // to 2513.5; with the end at 2500 it loses 13.5 ms, or 13500000 ns, while one at 2750 is
  // dropped. With the end at 1990, the packet at 1980 plays until 1993.5 and would lose 3.5 ms,
  // but an EndAudio padding of 15 ms is larger and wins. If that padding belonged to a packet at
  // 2000, which begins after the end, it goes with the packet and 3.5 ms remains.
  const Case cases[] = {
      {"equal times, audio first",
       {{0, true}, {40, false}, {80, false}},
       {0, 20, 40, 60, 80},
       std::nullopt,
       120,
       {{0, "a0 v0 a20 a40 v40 a60 a80 v80"}},
       {0}},
      {"across clusters, past the end dropped",
       {{0, true}, {500, false}, {1000, true}, {1500, false}, {2000, true}},
       every_250,
       std::nullopt,
       2500,
       {{0, "a0 v0 a250 a500 v500 a750"},
        {1000, "a1000 v1000 a1250 a1500 v1500 a1750"},
        {2000, "a2000 v2000 a2250 a2500:13500000"}},
       {0, 1000, 2000}},
      // No cluster of the video's holds it: clusters of its own, no cues.
      {"before the first frame",
       {{100, true}, {140, false}},
       {0, 50, 100},
       std::nullopt,
       180,
       {{0, "a0 a50"}, {100, "a100 v100 v140"}},
       {100}},
      {"beyond a cluster's offsets",
       {{0, true}, {40000, false}},
       {0, 30000, 35000},
       std::nullopt,
       40040,
       {{0, "a0 v0 a30000"}, {35000, "a35000"}, {40000, "v40000"}},
       {0}},
      {"ended with padding",
       two_s,
       {0, 20, 40},
       5'000'000,
       2000,
       {{0, "a0 v0 a20 a40:5000000 v500"}, {1000, "v1000 v1500"}},
       {0, 1000}},
      {"ended in a later cluster",
       two_s,
       {0, 980, 1000, 1020},
       1'000'000,
       2000,
       {{0, "a0 v0 v500 a980"}, {1000, "a1000 v1000 a1020:1000000 v1500"}},
       {0, 1000}},
      {"ended without padding",
       two_s,
       {0, 20},
       0,
       2000,
       {{0, "a0 v0 a20 v500"}, {1000, "v1000 v1500"}},
       {0, 1000}},
      // A packet plays from its time less the CodecDelay, 6.5 ms: the one
      // at 2000 ms begins before the end at 1995 ms and is cut there.
      {"runs past the video's end",
       two_s,
       {1960, 1980, 2000, 2020},
       std::nullopt,
       1995,
       {{0, "v0 v500"}, {1000, "v1000 v1500 a1960 a1980 a2000:18500000"}},
       {0, 1000}},
      {"ended and past the end: the larger padding",
       two_s,
       {1960, 1980},
       15'000'000,
       1990,
       {{0, "v0 v500"}, {1000, "v1000 v1500 a1960 a1980:15000000"}},
       {0, 1000}},
      {"ended after the end: the cut",
       two_s,
       {1980, 2000},
       15'000'000,
       1990,
       {{0, "v0 v500"}, {1000, "v1000 v1500 a1980:3500000"}},
       {0, 1000}},
  };
  for (const Case& c : cases) {
    // Ahead hands over all the audio before any video; otherwise each packet comes just before the
    // first later frame. Both must give the same clusters, so the muxer has to hold audio until it
    // knows which cluster it belongs to.
    for (bool ahead : {true, false}) {
      for (bool seekable : {true, false}) {
        for (bool alpha : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + (ahead ? " ahead" : " in time") +
                       (seekable ? " seekable" : " live") +
                       (alpha ? " alpha" : ""));
          MemoryOutput out(seekable);
          Muxer m(out, withAudio({64, 48, 0, std::nullopt, alpha}));
          std::vector<std::string> audio, video;  // the packets' bytes
          // Each payload names its own time, so a block stored with another's bytes or time shows
          // up when read back.
          for (int64_t t : c.audio) audio.push_back("a" + std::to_string(t));
          for (auto [t, key] : c.video)
            video.push_back("v" + std::to_string(t));
          // The first packet not yet handed over; it carries on from one call of the lambda to the
          // next.
          size_t next = 0;
          // The audio before `ms`, and its end once it is all there.
          auto audioBefore = [&](int64_t ms) {
            for (; next < c.audio.size() && c.audio[next] < ms; ++next) {
              ASSERT_FALSE(
                  m.AddAudio({c.audio[next] * 1000, audio[next], 20'000}));
            }
            // Reached again on each later call, so EndAudio is repeated with the same padding,
            // also after the last packet was written, and must succeed each time.
            if (next == c.audio.size() && c.end_padding_ns) {
              ASSERT_FALSE(m.EndAudio(*c.end_padding_ns));
            }
          };
          if (ahead) audioBefore(INT64_MAX);
          for (size_t i = 0; i < c.video.size(); ++i) {
            // Sends only packets strictly earlier than the frame. A packet of the same time is
            // thus handed over after the frame, and must still land before it in the cluster.
            audioBefore(c.video[i].first);
            const std::string a = alpha ? "alpha" : "";
            ASSERT_FALSE(m.AddFrame(
                {c.video[i].first * 1000, c.video[i].second, video[i], a}));
          }
          audioBefore(INT64_MAX);
          ASSERT_FALSE(m.Finish(c.end_ms * 1000));
          EXPECT_EQ(m.frames(), static_cast<int64_t>(c.video.size()));
          Parsed p = Parse(out.bytes);
          std::vector<std::pair<int64_t, std::string>> got;
          for (const Cluster& cl : p.clusters) {
            std::string blocks;
            for (const Block& b : cl.blocks) {
              const bool sound = b.track == 2;
              EXPECT_EQ(b.data, (sound ? "a" : "v") + std::to_string(b.ms));
              if (sound) {
                // Audio blocks read as key frames in both forms: by the flag of a SimpleBlock, and
                // in a BlockGroup by having no ReferenceBlock.
                EXPECT_TRUE(b.key && b.alpha.empty()) << b.data;
              }
              blocks += (blocks.empty() ? "" : " ") + b.data;
              if (b.discard_padding) {
                blocks += ":" + std::to_string(*b.discard_padding);
              }
            }
            got.push_back({cl.ms, blocks});
          }
          EXPECT_EQ(got, c.clusters);
          if (seekable) {
            std::vector<int64_t> cues;
            for (const auto& cue : p.cues) {
              cues.push_back(cue.first);
              // A cue points at the cluster its key frame begins.
              auto it = std::find_if(
                  p.clusters.begin(), p.clusters.end(),
                  [&](const Cluster& cl) { return cl.pos == cue.second; });
              // Must hold before the iterator is used on the next line.
              ASSERT_NE(it, p.clusters.end()) << cue.first;
              EXPECT_EQ(it->ms, cue.first);
            }
            EXPECT_EQ(cues, c.cues);
            // Every cue names the video track, even where the cluster begins with an audio block.
            EXPECT_EQ(p.cue_tracks, std::vector<uint64_t>(c.cues.size(), 1));
            // The duration is the end given to Finish; audio running past it does not lengthen the
            // stream.
            EXPECT_EQ(*p.duration_ms, static_cast<double>(c.end_ms));
          }
        }
      }
    }
  }
}

// The muxer refuses audio that breaks the time order, comes too late for its cluster or has no
// valid track. Each case stops at its first error, which every later call must return as well.
TEST(MuxerAudio, RefusesAudioItCannotPlaceAndTheErrorStays) {
  struct Step {
    char kind;  // v a video key frame, a an audio packet, e the audio's end
    // For v and a it is scaled to microseconds, but for e it is passed to EndAudio as it stands,
    // as the padding in nanoseconds.
    int64_t ms;
  };
  struct Case {
    const char* name;
    bool audio_track;
    std::string head;
    std::vector<Step> steps;
    const char* error;
  };
  const std::string head = opusHead(2, 312);
  // A video key frame at 1000 ms closes and writes the cluster from 0 ms. From then on a packet at
  // 500 ms has no place left, and padding can no longer be attached to the packet at 0 ms. The bad
  // heads each break one thing: a wrong name at the full 19 bytes, one byte too few, or no
  // channels. They are reported by the first AddFrame.
  const Case cases[] = {
      {"no audio track",
       false,
       "",
       {{'v', 0}, {'a', 0}},
       "audio packet on a stream without audio"},
      {"end without an audio track",
       false,
       "",
       {{'e', 0}},
       "audio end on a stream without audio"},
      {"older than a cluster written",
       true,
       head,
       {{'a', 0}, {'v', 0}, {'v', 1000}, {'a', 500}},
       "audio time 500 ms is before the end of a cluster already written, "
       "1000 ms"},
      {"before the first frame, late",
       true,
       head,
       {{'v', 100}, {'a', 50}},
       "audio time 50 ms is before the end of a cluster already written, "
       "100 ms"},
      {"backwards",
       true,
       head,
       {{'a', 40}, {'a', 20}},
       "audio time 20 ms does not follow 40 ms"},
      {"same ms",
       true,
       head,
       {{'a', 40}, {'a', 40}},
       "audio time 40 ms does not follow 40 ms"},
      {"negative",
       true,
       head,
       {{'a', -1}},
       "negative audio timestamp -1000 us"},
      {"after its end",
       true,
       head,
       {{'a', 0}, {'e', 0}, {'a', 20}},
       "audio packet after the end of the audio"},
      {"padding once its last packet is written",
       true,
       head,
       {{'a', 0}, {'v', 0}, {'v', 1000}, {'e', 1}},
       "audio end with padding after its last packet was written"},
      {"not an OpusHead",
       true,
       "OpusHeat" + head.substr(8),
       {{'v', 0}},
       "audio track: not an OpusHead"},
      {"a short OpusHead",
       true,
       head.substr(0, 18),
       {{'v', 0}},
       "audio track: not an OpusHead"},
      {"no channels",
       true,
       opusHead(0, 312),
       {{'v', 0}},
       "audio track: not an OpusHead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryOutput out(true);
    TrackInfo track{64, 48, 0};
    if (c.audio_track) track = withAudio(track, c.head);
    Muxer m(out, track);
    base::Error err;
    for (const Step& s : c.steps) {
      if (s.kind == 'v') err = m.AddFrame({s.ms * 1000, true, "v"});
      if (s.kind == 'a') err = m.AddAudio({s.ms * 1000, "a", 20'000});
      if (s.kind == 'e') err = m.EndAudio(s.ms);
      if (err) break;
    }
    EXPECT_EQ(err.text(), c.error);
    // The times here are later than any in the steps and would be in order, so a different text
    // would mean the first error was lost.
    EXPECT_EQ(m.AddFrame({100'000'000, true, "z"}).text(), c.error);
    EXPECT_EQ(m.AddAudio({100'000'000, "z"}).text(), c.error);
    EXPECT_EQ(m.Finish(0).text(), c.error);
  }
}

// Without an audio track the stream is byte for byte what it was before
// there could be one.
TEST(MuxerAudio, WithoutAudioTheStreamIsAsBefore) {
  // Compared byte for byte, so this also catches changes Parse does not look at, such as the order
  // or the length of fields. Any intended change to a video-only stream has to change both
  // strings.
  const std::string live =
      "1A45DFA39F4286810142F7810142F2810442F381084282847765626D4287810442858102"
      "1853806701FFFFFFFFFFFFFF1549A966A32AD7B1830F42404D808B6F786C2D656E636F64"
      "657257418B6F786C2D656E636F6465721654AE6BA6AEA4D7810173C581018381019C8100"
      "8685565F56503923E3838402625A00E086B08140BA81301F43B6750100000000000013E7"
      "8100A386810000806B30A3868100280064311F43B675010000000000000CE78203E8A386"
      "810000806B32";
  const std::string seekable =
      "1A45DFA39F4286810142F7810142F2810442F381084282847765626D4287810442858102"
      "1853806701000000000000F9114D9B74BF4DBB9253AB841549A96653AC88000000000000"
      "00444DBB9253AB841654AE6B53AC8800000000000000774DBB9253AB841C53BB6B53AC88"
      "00000000000000D91549A966AE2AD7B1830F42404D808B6F786C2D656E636F6465725741"
      "8B6F786C2D656E636F64657244898840904000000000001654AE6BA6AEA4D7810173C581"
      "018381019C81008685565F56503923E3838402625A00E086B08140BA81301F43B6750100"
      "000000000013E78100A386810000806B30A3868100280064311F43B675010000000000"
      "000CE78203E8A386810000806B321C53BB6B9BBB8BB38100B786F78101F181A2BB8CB382"
      "03E8B786F78101F181C1";
  for (bool is_seekable : {false, true}) {
    SCOPED_TRACE(is_seekable ? "seekable" : "live");
    MemoryOutput out(is_seekable);
    Muxer m(out, {64, 48, 40'000'000});
    ASSERT_FALSE(m.AddFrame({0, true, "k0"}));
    ASSERT_FALSE(m.AddFrame({40'000, false, "d1"}));
    // One second after the first key frame, so it opens a second cluster and both strings cover a
    // cluster boundary.
    ASSERT_FALSE(m.AddFrame({1'000'000, true, "k2"}));
    ASSERT_FALSE(m.Finish(1'040'000));
    std::string hex;
    // The unsigned type matters: a byte from 0x80 up held in a signed char would give a negative
    // index after the shift.
    for (unsigned char ch : out.bytes) {
      hex += "0123456789ABCDEF"[ch >> 4];
      hex += "0123456789ABCDEF"[ch & 15];
    }
    EXPECT_EQ(hex, is_seekable ? seekable : live);
  }
}

// A size of n bytes has 7n value bits, and all of them set means an unknown size. So 126 fits one
// byte as 0xFE, but 127 needs two, and 16383 needs three for the same reason.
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
  // One byte holds -128 to 127, so -129 takes two. 128 needs a leading zero byte, or 0x80 would
  // read back as -128. -40000 is below the two-byte limit of -32768 and takes three, FF 63 C0.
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
    // The ID of the ReferenceBlock is the single byte 0xFB; after it come the size and the value.
    EXPECT_EQ(out, "\xFB" + c.want) << c.v;
  }
}

}  // namespace
}  // namespace encoder::webm
