#include "encoder/webm/segment_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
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
  int track = 1;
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
                          b.substr(s.data + 4, s.size - 4), "",
                          static_cast<uint8_t>(b[s.data]) & 0x7F});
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

// An OpusHead: version 1, stereo, 312 samples of pre-skip, 48 kHz.
std::string opusHead() {
  return std::string("OpusHead\x01\x02\x38\x01\x80\xBB\x00\x00\x00\x00\x00",
                     19);
}

TrackInfo withAudio(TrackInfo track) {
  track.audio = AudioTrack{opusHead()};
  return track;
}

// A call to a SegmentOrder on a track with audio.
struct Call {
  enum Kind { kFrame, kAudio, kEndAudio, kEnd, kDropAfter, kFinish } kind;
  int64_t segment = 0;
  // A frame's time; for audio, packets of 20 ms from `us` on, the last cut
  // to end at `to_us`.
  int64_t us = 0, to_us = 0;
  bool key = false;
};
Call frame(int64_t s, int64_t us, bool key = false) {
  return {Call::kFrame, s, us, 0, key};
}
Call audio(int64_t from_us, int64_t to_us) {
  return {Call::kAudio, 0, from_us, to_us};
}
Call endAudio() { return {Call::kEndAudio}; }
Call endSeg(int64_t s) { return {Call::kEnd, s}; }
Call dropAfter(int64_t s) { return {Call::kDropAfter, s}; }
Call finishAt(int64_t us) { return {Call::kFinish, 0, us}; }

// Every frame's bytes are 8 long, so that held_bytes() counts frames.
std::string frameData(int64_t us) {
  std::string n = std::to_string(us / 1000);
  return "f" + std::string(7 - n.size(), '0') + n;
}
std::string audioData(int64_t us) { return "a" + std::to_string(us); }

base::Error call(SegmentOrder& w, const Call& c) {
  switch (c.kind) {
    case Call::kFrame: {
      const std::string data = frameData(c.us);
      return w.Add(c.segment, {c.us, c.key, data});
    }
    case Call::kAudio:
      for (int64_t t = c.us; t < c.to_us; t += 20'000) {
        const std::string data = audioData(t);
        const int64_t d = std::min<int64_t>(20'000, c.to_us - t);
        if (base::Error err = w.AddAudio({t, data, d})) return err;
      }
      return {};
    case Call::kEndAudio:
      return w.EndAudio(0);
    case Call::kEnd:
      return w.EndSegment(c.segment);
    case Call::kDropAfter:
      w.DropAfter(c.segment);
      return {};
    case Call::kFinish:
      return w.Finish(c.us);
  }
  return {};
}

// The blocks come in time order, audio before video at equal times.
void expectAudioFirstInTimeOrder(const std::vector<Block>& blocks) {
  for (size_t i = 1; i < blocks.size(); ++i) {
    const Block &a = blocks[i - 1], &b = blocks[i];
    EXPECT_TRUE(a.us < b.us || (a.us == b.us && a.track >= b.track))
        << "block " << i << " at " << b.us << " ms of track " << b.track
        << " after one at " << a.us << " ms of track " << a.track;
  }
}

std::vector<int64_t> videoMs(const std::vector<Block>& blocks) {
  std::vector<int64_t> ms;
  for (const Block& b : blocks) {
    if (b.track == 1) ms.push_back(b.us);
  }
  return ms;
}

// A frame goes to the muxer once the audio covers it, those after it wait
// behind it, and the ordering goes on meanwhile: after each call, the
// frames written and waiting (or held), the time the video waits for and
// the segment being written; at the end, the stream's video blocks.
TEST(SegmentOrderAudio, FramesWaitForTheAudioInOrder) {
  struct Step {
    Call call;
    int64_t frames, waiting, wanted_us, current;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int64_t> video_ms;
  };
  const Case cases[] = {
      {"audio leading: nothing waits",
       {{audio(0, 2'000'000), 0, 0, -1, 0},
        {frame(0, 0, true), 1, 0, -1, 0},
        {frame(0, 400'000), 2, 0, -1, 0},
        {endSeg(0), 2, 0, -1, 1},
        {frame(1, 1'000'000, true), 3, 0, -1, 1},
        {endSeg(1), 3, 0, -1, 2},
        {endAudio(), 3, 0, -1, 2},
        {finishAt(2'000'000), 3, 0, -1, 2}},
       {0, 400, 1000}},
      {"audio lagging: frames wait, then follow it in order",
       {{frame(0, 0, true), 1, 0, -1, 0},  // no packet can come before 0
        {frame(0, 400'000), 1, 1, 400'000, 0},
        {frame(0, 800'000), 1, 2, 400'000, 0},
        {audio(0, 380'000), 1, 2, 400'000, 0},
        {audio(380'000, 400'000), 2, 1, 800'000, 0},
        {endSeg(0), 2, 1, 800'000, 1},
        {frame(1, 1'000'000, true), 2, 2, 800'000, 1},
        {audio(400'000, 1'000'000), 4, 0, -1, 1},
        {endSeg(1), 4, 0, -1, 2},
        {frame(2, 2'000'000, true), 4, 1, 2'000'000, 2},
        {endSeg(2), 4, 1, 2'000'000, 3},
        {audio(1'000'000, 2'100'000), 5, 0, -1, 3},
        {endAudio(), 5, 0, -1, 3},
        {finishAt(2'040'000), 5, 0, -1, 3}},
       {0, 400, 800, 1000, 2000}},
      // The key frame at 999.7 ms, 1000 ms in the stream, begins a
      // cluster. A packet ending at 999.4 ms does not let it out: the next,
      // at 999 ms, would be before the cluster. One ending at 999.6 ms
      // does, before the frame's time but in its millisecond: the next
      // packet, at 1000 ms too, still goes into that cluster.
      {"the audio covers a frame once it reaches the frame's millisecond",
       {{frame(0, 0, true), 1, 0, -1, 0},
        {endSeg(0), 1, 0, -1, 1},
        {frame(1, 999'700, true), 1, 1, 999'700, 1},
        {audio(0, 999'400), 1, 1, 999'700, 1},
        {audio(999'400, 999'600), 2, 0, -1, 1},
        {audio(999'600, 1'500'000), 2, 0, -1, 1},
        {endSeg(1), 2, 0, -1, 2},
        {endAudio(), 2, 0, -1, 2},
        {finishAt(1'500'000), 2, 0, -1, 2}},
       {0, 1000}},
      {"the end of the audio lets every frame out",
       {{frame(0, 0, true), 1, 0, -1, 0},
        {frame(0, 400'000), 1, 1, 400'000, 0},
        {frame(0, 800'000), 1, 2, 400'000, 0},
        {audio(0, 200'000), 1, 2, 400'000, 0},
        {endAudio(), 3, 0, -1, 0},
        {frame(0, 1'200'000), 4, 0, -1, 0},
        {endSeg(0), 4, 0, -1, 1},
        {finishAt(1'240'000), 4, 0, -1, 1}},
       {0, 400, 800, 1200}},
      {"Finish ends the audio to write the frames waiting",
       {{frame(0, 0, true), 1, 0, -1, 0},
        {frame(0, 400'000), 1, 1, 400'000, 0},
        {audio(0, 200'000), 1, 1, 400'000, 0},
        {endSeg(0), 1, 1, 400'000, 1},
        {finishAt(440'000), 2, 0, -1, 1}},
       {0, 400}},
      {"held segments pass the ordering while frames wait",
       {{frame(1, 1'000'000, true), 0, 1, -1, 0},
        {frame(0, 0, true), 1, 1, -1, 0},
        {frame(0, 400'000), 1, 2, 400'000, 0},
        {endSeg(0), 1, 2, 400'000, 1},
        {frame(1, 1'400'000), 1, 3, 400'000, 1},
        {frame(2, 2'000'000, true), 1, 4, 400'000, 1},
        {endSeg(1), 1, 4, 400'000, 2},
        {audio(0, 1'000'000), 3, 2, 1'400'000, 2},
        {audio(1'000'000, 2'000'000), 5, 0, -1, 2},
        {endSeg(2), 5, 0, -1, 3},
        {endAudio(), 5, 0, -1, 3},
        {finishAt(2'040'000), 5, 0, -1, 3}},
       {0, 400, 1000, 1400, 2000}},
      {"DropAfter drops the waiting frames of later segments only",
       {{frame(0, 0, true), 1, 0, -1, 0},
        {frame(0, 400'000), 1, 1, 400'000, 0},
        {frame(1, 1'000'000, true), 1, 2, 400'000, 0},
        {endSeg(0), 1, 2, 400'000, 1},
        {frame(1, 1'400'000), 1, 3, 400'000, 1},
        {endSeg(1), 1, 3, 400'000, 2},
        {frame(3, 3'000'000, true), 1, 4, 400'000, 2},
        {audio(0, 200'000), 1, 4, 400'000, 2},
        {dropAfter(0), 1, 1, 400'000, 2},
        {endAudio(), 2, 0, -1, 2},
        {finishAt(440'000), 2, 0, -1, 2}},
       {0, 400}},
  };
  for (const Case& c : cases) {
    for (const bool seekable : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (seekable ? " seekable" : " live"));
      MemoryOutput out(seekable);
      SegmentOrder w(out, withAudio(kTrack));
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        ASSERT_FALSE(call(w, s.call));
        EXPECT_EQ(w.frames(), s.frames);
        EXPECT_EQ(w.held_bytes(), 8 * s.waiting);
        EXPECT_EQ(w.audio_wanted_us(), s.wanted_us);
        EXPECT_EQ(w.current(), s.current);
      }
      EXPECT_TRUE(w.audio_ended());
      Read r = read(out.bytes);
      EXPECT_EQ(r.segment_size_known, seekable);
      EXPECT_EQ(videoMs(r.blocks), c.video_ms);
      EXPECT_GT(r.blocks.size(), c.video_ms.size());  // the audio is there
      expectAudioFirstInTimeOrder(r.blocks);
    }
  }
}

// Errors with frames waiting for the audio: a frame's refusal comes out of
// the call that wrote it, and every later call returns the first error; a
// Finish after an out-of-order call still writes the frames waiting.
TEST(SegmentOrderAudio, ErrorsWithFramesWaiting) {
  struct Case {
    const char* name;
    bool audio_track;
    std::vector<Call> calls;  // the last one fails
    const char* error;
    int64_t frames;
    // In the stream after Finish: none once the muxer failed, which leaves
    // its open cluster unwritten.
    std::vector<int64_t> video_ms;
  };
  const Case cases[] = {
      {"a waiting frame out of time order fails the call that writes it",
       true,
       {frame(0, 0, true), frame(0, 1'000'000), frame(1, 500'000, true),
        endSeg(0), endAudio()},
       "frame time 500 ms does not follow 1000 ms",
       2,
       {}},
      {"Finish with a segment open writes the frames waiting",
       true,
       {frame(0, 0, true), frame(0, 400'000), frame(1, 1'000'000, true),
        finishAt(2'000'000)},
       "segment 0 did not end",
       2,
       {0, 400}},
      {"Finish after an out-of-order call writes the frames waiting",
       true,
       {frame(0, 0, true), frame(0, 400'000), endSeg(1), endSeg(1)},
       "segment 1 ended twice",
       2,
       {0, 400}},
      {"the muxer refuses audio out of time order",
       true,
       {frame(0, 0, true), frame(0, 400'000), audio(0, 40'000),
        audio(0, 20'000)},
       "audio time 0 ms does not follow 20 ms",
       1,
       {}},
      {"audio after Finish",
       true,
       {frame(0, 0, true), endSeg(0), finishAt(40'000), audio(0, 20'000)},
       "audio packet after the end of the stream",
       1,
       {0}},
      {"audio on a track without audio",
       false,
       {frame(0, 0, true), audio(0, 20'000)},
       "audio packet on a stream without audio",
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryOutput out(true);
    SegmentOrder w(out, c.audio_track ? withAudio(kTrack) : kTrack);
    for (size_t i = 0; i + 1 < c.calls.size(); ++i) {
      ASSERT_FALSE(call(w, c.calls[i])) << "call " << i;
    }
    EXPECT_EQ(call(w, c.calls.back()).text(), c.error);
    for (const Call& later :
         {frame(0, 9'000'000, true), audio(9'000'000, 9'020'000), endAudio(),
          endSeg(0), finishAt(10'000'000), finishAt(10'000'000)}) {
      EXPECT_EQ(call(w, later).text(), c.error);
    }
    EXPECT_EQ(w.held_bytes(), 0);
    EXPECT_EQ(w.audio_wanted_us(), -1);
    Read r = read(out.bytes);
    EXPECT_EQ(videoMs(r.blocks), c.video_ms);
    EXPECT_EQ(w.frames(), c.frames);
  }
}

// Whenever the audio comes, in any interleaving with the segments' frames
// and ends, the stream is the one the muxer writes when it gets all the
// audio first and then the frames in order.
TEST(SegmentOrderAudio, AnyInterleavingWritesTheStreamOfTheAudioFirst) {
  const auto segs = segments({3, 2, 3});
  const int64_t end_us = 3'000'000;
  // Packets 20 ms long, off the millisecond so that rounding matters.
  std::vector<int64_t> packets;
  for (int64_t t = 300; t < end_us; t += 20'000) packets.push_back(t);
  const int64_t padding_ns = 5'000'000;
  const TrackInfo track = withAudio(kTrack);
  for (const bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "live");
    std::string want;
    {
      MemoryOutput out(seekable);
      Muxer m(out, track);
      for (int64_t t : packets) {
        ASSERT_FALSE(m.AddAudio({t, audioData(t), 20'000}));
      }
      ASSERT_FALSE(m.EndAudio(padding_ns));
      for (const auto& seg : segs) {
        for (const Block& f : seg)
          ASSERT_FALSE(m.AddFrame({f.us, f.key, f.data}));
      }
      ASSERT_FALSE(m.Finish(end_us));
      want = out.bytes;
    }
    // Events: 0..2 a segment's next frame or its end, 3 the next packet or
    // the end of the audio.
    std::vector<int64_t> events;
    for (size_t s = 0; s < segs.size(); ++s) {
      events.insert(events.end(), segs[s].size() + 1, static_cast<int64_t>(s));
    }
    events.insert(events.end(), packets.size() + 1, 3);
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
      std::shuffle(events.begin(), events.end(), rng);
      MemoryOutput out(seekable);
      SegmentOrder w(out, track);
      std::vector<size_t> next(segs.size() + 1, 0);
      for (int64_t e : events) {
        const auto i = static_cast<size_t>(e);
        if (e == 3) {
          if (next[i] < packets.size()) {
            const int64_t t = packets[next[i]++];
            ASSERT_FALSE(w.AddAudio({t, audioData(t), 20'000}));
          } else {
            ASSERT_FALSE(w.EndAudio(padding_ns));
          }
        } else if (next[i] < segs[i].size()) {
          const Block& f = segs[i][next[i]++];
          ASSERT_FALSE(w.Add(e, {f.us, f.key, f.data}));
        } else {
          ASSERT_FALSE(w.EndSegment(e));
        }
        // Nothing is written that the audio does not cover, and nothing
        // waits that it does.
        const int64_t reached =
            next[3] == 0 ? 0 : (packets[next[3] - 1] + 20'000 + 500) / 1000;
        const bool ended = next[3] > packets.size();
        if (w.frames() > 0 && !ended) {
          ASSERT_LE((w.last_us() + 500) / 1000, std::max<int64_t>(reached, 0));
        }
        if (w.audio_wanted_us() >= 0) {
          ASSERT_FALSE(ended);
          ASSERT_GT((w.audio_wanted_us() + 500) / 1000, reached);
        }
      }
      ASSERT_FALSE(w.Finish(end_us));
      ASSERT_EQ(out.bytes, want) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace encoder::webm
