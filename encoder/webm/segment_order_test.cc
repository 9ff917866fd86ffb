#include "encoder/webm/segment_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "encoder/webm/ebml.h"
#include "encoder/webm/testing/ebml_walk.h"
#include "encoder/webm/testing/memory_output.h"

namespace encoder::webm {
namespace {

using testing::Children;
using testing::Element;

using testing::MemoryOutput;

struct Block {
  int64_t us;  // ms once read back
  bool key;
  std::string data;
  std::string alpha;
  bool operator==(const Block&) const = default;
};

// What a reader finds: the clusters' times and blocks, the cues' times.
struct Read {
  bool segment_size_known = false;
  std::optional<double> duration_ms;
  std::vector<int64_t> cluster_ms;
  std::vector<Block> blocks;
  std::vector<int64_t> cue_ms;
};

Read read(const std::string& b) {
  Read r;
  auto top = Children(b, 0, b.size());
  EXPECT_TRUE(top && top->size() == 2 && (*top)[1].id == kSegment);
  if (!top || top->size() != 2) return r;
  const Element seg = (*top)[1];
  r.segment_size_known = !seg.unknown_size;
  // Calls fn for each child of `e` with ID `id`.
  auto each = [&](const Element& e, uint32_t id,
                  const std::function<void(const Element&)>& fn) {
    auto kids = Children(b, e.data, e.data + e.size);
    EXPECT_TRUE(kids) << std::hex << e.id;
    if (!kids) return;
    for (const Element& k : *kids) {
      if (k.id == id) fn(k);
    }
  };
  each(seg, kInfo, [&](const Element& info) {
    each(info, kDuration,
         [&](const Element& d) { r.duration_ms = testing::Float(b, d); });
  });
  each(seg, kCluster, [&](const Element& c) {
    int64_t ms = -1;
    each(c, kTimecode, [&](const Element& t) {
      ms = static_cast<int64_t>(testing::Uint(b, t));
    });
    r.cluster_ms.push_back(ms);
    each(c, kSimpleBlock, [&](const Element& s) {
      const auto off =
          static_cast<int16_t>((static_cast<uint8_t>(b[s.data + 1]) << 8) |
                               static_cast<uint8_t>(b[s.data + 2]));
      r.blocks.push_back({ms + off,
                          (static_cast<uint8_t>(b[s.data + 3]) & 0x80) != 0,
                          b.substr(s.data + 4, s.size - 4)});
    });
  });
  each(seg, kCues, [&](const Element& cues) {
    each(cues, kCuePoint, [&](const Element& p) {
      each(p, kCueTime, [&](const Element& t) {
        r.cue_ms.push_back(static_cast<int64_t>(testing::Uint(b, t)));
      });
    });
  });
  return r;
}

constexpr TrackInfo kTrack = {320, 240, 40'000'000};

// Segment s's frames: a key frame at s seconds, then deltas 0.4 s apart;
// with `alpha`, each with an alpha frame of its own.
std::vector<std::vector<Block>> segments(const std::vector<int>& sizes,
                                         bool alpha = false) {
  std::vector<std::vector<Block>> out;
  for (size_t s = 0; s < sizes.size(); ++s) {
    out.emplace_back();
    for (int j = 0; j < sizes[s]; ++j) {
      const std::string name =
          "s" + std::to_string(s) + "f" + std::to_string(j);
      out.back().push_back({static_cast<int64_t>(s) * 1'000'000 + j * 400'000,
                            j == 0, name, alpha ? "alpha " + name : ""});
    }
  }
  return out;
}

// The stream the muxer writes from the segments' frames in order.
std::string sequential(const std::vector<std::vector<Block>>& segs,
                       bool seekable, int64_t end_us,
                       const TrackInfo& track = kTrack) {
  MemoryOutput out(seekable);
  Muxer m(out, track);
  for (const auto& seg : segs) {
    for (const Block& f : seg) {
      EXPECT_FALSE(m.AddFrame({f.us, f.key, f.data, f.alpha}));
    }
  }
  EXPECT_FALSE(m.Finish(end_us));
  return out.bytes;
}

// Calls fn with every merge of the segments' event sequences (each
// segment's frames, then its end), as the segments each event is of.
void eachMerge(std::vector<int> left, std::vector<int64_t>& order,
               const std::function<void(const std::vector<int64_t>&)>& fn) {
  bool any = false;
  for (size_t s = 0; s < left.size(); ++s) {
    if (left[s] == 0) continue;
    any = true;
    --left[s];
    order.push_back(static_cast<int64_t>(s));
    eachMerge(left, order, fn);
    order.pop_back();
    ++left[s];
  }
  if (!any) fn(order);
}

// Every interleaving of three segments' frames and ends, so every order in
// which they can finish, writes the bytes of the sequential stream, and
// holds exactly the frames of segments after the first one not ended.
TEST(SegmentOrder, EveryInterleavingWritesTheSequentialStream) {
  struct Case {
    const char* name;
    std::vector<int> sizes;  // frames per segment
  };
  const Case cases[] = {
      {"two frames each", {2, 2, 2}}, {"uneven", {3, 1, 2}},
      {"empty first", {0, 2, 2}},     {"empty middle", {2, 0, 2}},
      {"empty last", {2, 2, 0}},
  };
  for (const Case& c : cases) {
    for (const bool alpha : {false, true}) {
      for (bool seekable : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (seekable ? " seekable" : " live") +
                     (alpha ? " alpha" : ""));
        TrackInfo track = kTrack;
        track.alpha = alpha;
        const auto segs = segments(c.sizes, alpha);
        const int64_t end_us = 3'000'000;
        const std::string want = sequential(segs, seekable, end_us, track);
        std::vector<int> events;
        for (int n : c.sizes) events.push_back(n + 1);
        std::set<std::vector<int64_t>> end_orders;
        std::vector<int64_t> order;
        eachMerge(events, order, [&](const std::vector<int64_t>& merge) {
          MemoryOutput out(seekable);
          SegmentOrder w(out, track);
          std::vector<size_t> next(segs.size(), 0);
          std::vector<bool> ended(segs.size(), false);
          std::vector<int64_t> ends;
          for (int64_t s : merge) {
            const auto i = static_cast<size_t>(s);
            if (next[i] < segs[i].size()) {
              const Block& f = segs[i][next[i]++];
              ASSERT_FALSE(w.Add(s, {f.us, f.key, f.data, f.alpha}));
            } else {
              ASSERT_FALSE(w.EndSegment(s));
              ended[i] = true;
              ends.push_back(s);
            }
            size_t current = 0;
            while (current < ended.size() && ended[current]) ++current;
            int64_t held = 0, written = 0;
            for (size_t k = 0; k < segs.size(); ++k) {
              for (size_t j = 0; j < next[k]; ++j) {
                if (k > current) {
                  held += segs[k][j].data.size() + segs[k][j].alpha.size();
                }
                if (k <= current) ++written;
              }
            }
            ASSERT_EQ(w.held_bytes(), held);
            ASSERT_EQ(w.frames(), written);
          }
          ASSERT_FALSE(w.Finish(end_us));
          EXPECT_EQ(w.held_bytes(), 0);
          ASSERT_EQ(out.bytes, want);
          end_orders.insert(ends);
        });
        EXPECT_EQ(end_orders.size(), 6u);  // 3! orders of the ends
      }
    }
  }
}

struct Step {
  enum Kind { kAdd, kEnd, kFinish } kind;
  int64_t segment = 0;
  Block frame;
};
Step add(int64_t s, int64_t us, bool key) {
  return {Step::kAdd, s, {us, key, "f" + std::to_string(us)}};
}
Step end(int64_t s) { return {Step::kEnd, s, {}}; }
Step finish() { return {Step::kFinish, 0, {}}; }

base::Error run(SegmentOrder& w, const Step& step) {
  switch (step.kind) {
    case Step::kAdd:
      return w.Add(step.segment,
                   {step.frame.us, step.frame.key, step.frame.data});
    case Step::kEnd:
      return w.EndSegment(step.segment);
    case Step::kFinish:
      return w.Finish(10'000'000);
  }
  return {};
}

// A call the order cannot take fails, the muxer's refusals come out of the
// call that wrote the frame, and after an error every call returns it and
// nothing stays held.
TEST(SegmentOrder, RefusesCallsOutOfOrder) {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the last one fails
    const char* error;
  };
  const Case cases[] = {
      {"frame for a later segment that ended",
       {add(0, 0, true), add(1, 1'000'000, true), end(1),
        add(1, 1'400'000, false)},
       "frame for segment 1 after its end"},
      {"frame for a past segment",
       {add(0, 0, true), end(0), add(1, 1'000'000, true),
        add(0, 400'000, false)},
       "frame for segment 0 after its end"},
      {"frame for a segment passed over empty",
       {end(0), add(1, 0, true), add(0, 500'000, true)},
       "frame for segment 0 after its end"},
      {"first segment begins with a delta",
       {add(0, 0, false)},
       "segment 0 does not begin with a key frame"},
      {"next segment begins with a delta",
       {add(0, 0, true), end(0), add(1, 1'000'000, false)},
       "segment 1 does not begin with a key frame"},
      {"held segment begins with a delta",
       {add(0, 0, true), add(2, 2'000'000, false)},
       "segment 2 does not begin with a key frame"},
      {"negative segment",
       {add(-1, 0, true)},
       "segment -1: segments are numbered from 0"},
      {"negative segment ends",
       {end(-1)},
       "segment -1: segments are numbered from 0"},
      {"segment ends twice",
       {add(0, 0, true), end(0), end(0)},
       "segment 0 ended twice"},
      {"held segment ends twice",
       {add(0, 0, true), end(2), end(2)},
       "segment 2 ended twice"},
      {"held frame out of time order",
       {add(0, 1'000'000, true), add(1, 500'000, true), end(0)},
       "frame time 500 ms does not follow 1000 ms"},
      {"finish with the current segment open",
       {add(0, 0, true), add(0, 400'000, false), finish()},
       "segment 0 did not end"},
      {"finish with a later segment open",
       {add(0, 0, true), end(0), add(1, 1'000'000, true), end(2), finish()},
       "segment 1 did not end"},
      {"finish with only a later segment heard of",
       {add(1, 1'000'000, true), end(1), finish()},
       "segment 0 did not end"},
      {"frame after finish",
       {add(0, 0, true), end(0), finish(), add(1, 1'000'000, true)},
       "frame after the end of the stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryOutput out(true);
    SegmentOrder w(out, kTrack);
    for (size_t i = 0; i + 1 < c.steps.size(); ++i) {
      ASSERT_FALSE(run(w, c.steps[i])) << "step " << i;
    }
    EXPECT_EQ(run(w, c.steps.back()).text(), c.error);
    EXPECT_EQ(w.held_bytes(), 0);
    for (const Step& later :
         {add(0, 9'000'000, true), end(0), end(9), finish(), finish()}) {
      EXPECT_EQ(run(w, later).text(), c.error);
    }
    // Whatever was written reads as a stream.
    if (!out.bytes.empty()) read(out.bytes);
  }
}

// A Finish with a segment open still finishes the stream: the frames
// written are all there, nothing held is, and the Duration ends with the
// last written frame's slot.
TEST(SegmentOrder, FinishWithASegmentOpenKeepsTheStreamWhole) {
  MemoryOutput out(true);
  SegmentOrder w(out, kTrack);
  ASSERT_FALSE(w.Add(0, {0, true, "a"}));
  ASSERT_FALSE(w.Add(2, {2'000'000, true, "held"}));
  ASSERT_FALSE(w.EndSegment(2));
  ASSERT_FALSE(w.EndSegment(0));
  ASSERT_FALSE(w.Add(1, {1'000'000, true, "b"}));
  ASSERT_FALSE(w.Add(1, {1'400'000, false, "c"}));
  EXPECT_EQ(w.held_bytes(), 4);
  EXPECT_EQ(w.Finish(3'000'000).text(), "segment 1 did not end");
  EXPECT_EQ(w.held_bytes(), 0);
  EXPECT_EQ(w.frames(), 3);
  Read r = read(out.bytes);
  EXPECT_TRUE(r.segment_size_known);
  EXPECT_EQ(r.blocks,
            (std::vector<Block>{
                {0, true, "a"}, {1000, true, "b"}, {1400, false, "c"}}));
  EXPECT_EQ(r.duration_ms, 1440.0);  // 1400 ms and a 40 ms slot
  EXPECT_EQ(r.cue_ms, (std::vector<int64_t>{0, 1000}));
}

// Segments cut at whole seconds and encoded two at a time: each segment's
// key frame begins a cluster, and so gets a cue, when it comes at least
// kClusterMs after the cluster before began. At a frame rate whose frames
// do not fit a second exactly, a segment now and then runs a frame short
// of a second, and the next key frame then falls inside a cluster.
TEST(SegmentOrder, SegmentsOfASecondBeginClusters) {
  struct Case {
    const char* name;
    int64_t rate_num, rate_den;
    std::vector<int64_t> inside;  // segments whose key frame begins none
  };
  const Case cases[] = {
      {"30 fps", 30, 1, {}},
      {"25 fps", 25, 1, {}},
      // Segment 33 has 29 frames, 967.6 ms.
      {"29.97 fps", 30000, 1001, {34}},
  };
  constexpr int64_t kSeconds = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frame times, and the segment each frame is of: the first frame at or
    // after second s begins segment s.
    std::vector<std::vector<Block>> segs(kSeconds);
    for (int64_t i = 0;; ++i) {
      const int64_t us =
          (i * 1'000'000 * c.rate_den + c.rate_num / 2) / c.rate_num;
      if (us >= kSeconds * 1'000'000) break;
      auto& seg = segs[static_cast<size_t>(us / 1'000'000)];
      seg.push_back({us, seg.empty(), "f" + std::to_string(i)});
    }
    MemoryOutput out(true);
    SegmentOrder w(out, {320, 240, 0});
    // Encoder e takes segments e, e + 2, ...; they take turns by frame.
    size_t seg_of[2] = {0, 1}, next[2] = {0, 0};
    while (seg_of[0] < segs.size() || seg_of[1] < segs.size()) {
      for (int e = 0; e < 2; ++e) {
        const size_t s = seg_of[e];
        if (s >= segs.size()) continue;
        if (next[e] < segs[s].size()) {
          const Block& f = segs[s][next[e]++];
          ASSERT_FALSE(w.Add(static_cast<int64_t>(s), {f.us, f.key, f.data}));
        } else {
          ASSERT_FALSE(w.EndSegment(static_cast<int64_t>(s)));
          seg_of[e] += 2;
          next[e] = 0;
        }
      }
    }
    ASSERT_FALSE(w.Finish(kSeconds * 1'000'000));
    Read r = read(out.bytes);
    std::vector<int64_t> want, keys;
    for (size_t s = 0; s < segs.size(); ++s) {
      const int64_t ms = (segs[s].front().us + 500) / 1000;
      keys.push_back(ms);
      if (std::find(c.inside.begin(), c.inside.end(), s) == c.inside.end())
        want.push_back(ms);
    }
    EXPECT_EQ(r.cluster_ms, want);
    EXPECT_EQ(r.cue_ms, want);
    std::vector<int64_t> got_keys;
    for (const Block& b : r.blocks) {
      if (b.key) got_keys.push_back(b.us);
    }
    EXPECT_EQ(got_keys, keys);
  }
}

}  // namespace
}  // namespace encoder::webm
