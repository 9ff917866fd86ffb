#include "encoder/webcodecs/mux_task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "encoder/page/base64.h"
#include "encoder/testing/eventually.h"
#include "encoder/testing/stderr_capture.h"
#include "encoder/webm/ebml.h"
#include "encoder/webm/testing/ebml_walk.h"

namespace encoder::webcodecs {
namespace {

using encoder::webm::testing::Children;
using fixtures::kPatience;
using fixtures::StderrCapture;

// A file in memory: written on, and rewritten in place.
struct MemoryFile final : MuxOutput {
  base::Error Write(std::string_view b) override {
    bytes.append(b);
    return {};
  }
  bool Seekable() const override { return true; }
  base::Error WriteAt(int64_t pos, std::string_view b) override {
    bytes.replace(static_cast<size_t>(pos), b.size(), b);
    return {};
  }
  size_t Waiting() const override { return 0; }
  base::Error Flush() override { return {}; }
  void OnWritten(std::function<void()>) override {}
  std::string bytes;
};

// The segment's top-level children and the frames in its clusters.
struct Written {
  bool sized = false;
  std::set<uint32_t> ids;
  int frames = 0;
};
Written Read(const std::string& bytes) {
  Written w;
  auto top = Children(bytes, 0, bytes.size());
  if (!top || top->size() != 2) return w;
  const auto& seg = (*top)[1];
  w.sized = !seg.unknown_size;
  auto kids = Children(bytes, seg.data, seg.data + seg.size);
  if (!kids) return w;
  for (const auto& e : *kids) {
    w.ids.insert(e.id);
    if (e.id != webm::kCluster) continue;
    auto blocks = Children(bytes, e.data, e.data + e.size);
    if (!blocks) continue;
    for (const auto& b : *blocks) w.frames += b.id == webm::kSimpleBlock;
  }
  return w;
}

std::string Chunk(int64_t segment, int64_t t_ms, bool key) {
  return "{\"s\":" + std::to_string(segment) +
         ",\"t\":" + std::to_string(t_ms * 1000) +
         ",\"k\":" + (key ? "true" : "false") + ",\"data\":\"AAECAwQF\"}";
}
std::string SegEnd(int64_t segment, int frames) {
  return "{\"segEnd\":" + std::to_string(segment) +
         ",\"frames\":" + std::to_string(frames) + "}";
}
const std::string kStart = R"({"width":64,"height":48})";

// A muxing task on a file in memory at 30 frames a second, fed by the
// test as the page would.
struct Muxing {
  Muxing() : Muxing(nullptr) {}
  // `spread`: the test stands in for the frame server's side of a pool.
  explicit Muxing(std::function<void(MuxTask::Setup&)> spread)
      : store(FrameClock{FrameRate{30, 1}}, &budget),
        payloads(1),
        task(setup(spread), payloads) {}
  ~Muxing() { payloads.Close(); }
  void Send(const std::string& m) { payloads.Put(m); }
  void SendFrom(int64_t member, const std::string& m) {
    Payload p(m);
    p.member = member;
    payloads.Put(std::move(p));
  }
  MuxTask::Setup setup(const std::function<void(MuxTask::Setup&)>& spread) {
    MuxTask::Setup s{file,
                     store,
                     budget,
                     activity,
                     failure,
                     progress,
                     false,
                     33'333'333,
                     webm::VideoCodec::kVP9,
                     [this] { ++changed; }};
    if (spread) spread(s);
    return s;
  }

  MemoryFile file;
  ByteBudget budget;
  FrameStore store;
  Activity activity;
  RunFailure failure;
  VideoProgress progress;
  std::atomic<int> changed{0};
  base::Queue<Payload> payloads;
  MuxTask task;
};

// However the page's messages end, the file is whole: what was written,
// its open cluster, the Cues and a known size.
TEST(MuxTaskTest, EveryWayOutFinishesTheFile) {
  struct Case {
    const char* name;
    std::vector<std::string> last;  // after two frames of segment 0
    bool done;
    const char* said;  // on standard error
  };
  const Case cases[] = {
      {"the page's last message",
       {SegEnd(0, 2), R"({"done":true,"accepted":2,"skipped":0})"},
       true,
       ""},
      {"the page gone mid-segment", {}, false, ""},
      {"the page failed",
       {R"({"error":"EncodingError: boom"})"},
       false,
       "webm encoder: video encoder: EncodingError: boom"},
      {"an unreadable message",
       {"{"},
       false,
       "webm encoder: unreadable message from the page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture err;
    Written w;
    {
      Muxing m;
      m.Send(kStart);
      m.Send(Chunk(0, 0, true));
      m.Send(Chunk(0, 33, false));
      for (const std::string& msg : c.last) m.Send(msg);
      m.payloads.Close();
      ASSERT_TRUE(m.task.Done().WaitFor(kPatience));
      EXPECT_EQ(m.task.Result().done, c.done);
      EXPECT_EQ(m.failure.Failed().Closed(), *c.said != '\0');
      EXPECT_EQ(m.progress.frames.load(), 2);
      w = Read(m.file.bytes);
    }
    EXPECT_TRUE(w.sized);
    EXPECT_EQ(w.ids.count(webm::kCues), 1u);
    EXPECT_EQ(w.frames, 2);
    const std::string text = err.Stop();
    if (*c.said) {
      EXPECT_NE(text.find(c.said), std::string::npos) << text;
    }
  }
}

// What is held for later segments counts against the run's budget until
// it is written; the segment being written is told as it moves on.
TEST(MuxTaskTest, HeldSegmentsCountAgainstTheBudgetUntilWritten) {
  Muxing m;
  m.Send(kStart);
  m.Send(Chunk(1, 1000, true));
  m.Send(Chunk(1, 1033, false));
  m.Send(Chunk(0, 0, true));
  EXPECT_TRUE(fixtures::Eventually([&] { return m.budget.held() == 12u; }));
  EXPECT_EQ(m.task.Writing(), 0);
  m.Send(SegEnd(0, 1));
  EXPECT_TRUE(fixtures::Eventually([&] { return m.task.Writing() == 1; }));
  EXPECT_EQ(m.budget.held(), 0u);
  EXPECT_GT(m.changed.load(), 0);
  m.Send(SegEnd(1, 2));
  m.Send(R"({"done":true,"accepted":3,"skipped":0})");
  ASSERT_TRUE(m.task.Done().WaitFor(kPatience));
  EXPECT_EQ(m.task.Result().in_video, 3);
  EXPECT_EQ(Read(m.file.bytes).frames, 3);
}

// After a cut the stream ends with the cut segment: what the page sends of
// later ones is dropped, also what was held of them.
TEST(MuxTaskTest, ACutEndsTheStreamWithItsSegment) {
  Muxing m;
  m.Send(kStart);
  m.Send(Chunk(2, 2000, true));
  m.Send(Chunk(0, 0, true));
  EXPECT_TRUE(fixtures::Eventually([&] { return m.budget.held() == 6u; }));
  m.task.EndAfter(1);
  m.Send(SegEnd(0, 1));
  m.Send(Chunk(1, 1000, true));
  m.Send(Chunk(3, 3000, true));
  m.Send(SegEnd(1, 1));
  m.Send(SegEnd(2, 1));
  m.Send(R"({"done":true,"accepted":4,"skipped":0})");
  ASSERT_TRUE(m.task.Done().WaitFor(kPatience));
  EXPECT_FALSE(m.failure.Failed().Closed());
  EXPECT_EQ(m.task.Result().in_video, 2);
  EXPECT_EQ(m.budget.held(), 0u);
  const Written w = Read(m.file.bytes);
  EXPECT_EQ(w.frames, 2);
  EXPECT_EQ(w.ids.count(webm::kCues), 1u);
}

// The result belongs to the task, which its owner joins: the page's last
// message may come after the owner stopped waiting for it, and is still
// recorded into a live result.
TEST(MuxTaskTest, TheResultOutlivesTheWaitForIt) {
  Muxing m;
  m.Send(kStart);
  m.Send(Chunk(0, 0, true));
  EXPECT_FALSE(m.task.Done().WaitFor(std::chrono::milliseconds(20)));
  m.Send(SegEnd(0, 1));
  m.Send(R"({"done":true,"accepted":1,"skipped":0})");
  ASSERT_TRUE(m.task.Done().WaitFor(kPatience));
  EXPECT_TRUE(m.task.Result().done);
  EXPECT_EQ(m.task.Result().accepted, 1);
}

// A pool's setup whose `holder` (segment: member) tells whose each segment
// is: a commit by its holder takes the segment out, and the stream may end
// once none is left.
void CommitsByHolder(MuxTask::Setup& s, std::map<int64_t, int64_t>& holder) {
  s.spread = true;
  s.commit = [&holder](int64_t seg, int64_t member) {
    auto it = holder.find(seg);
    if (it == holder.end() || it->second != member) return false;
    holder.erase(it);
    return true;
  };
  s.all_committed = [&holder] { return holder.empty(); };
}

// Several browsers: a segment's chunks wait for its end, and only the
// holder's whole encoding is written; what a lost browser sent of a
// segment encoded again is dropped, and the stream ends once every
// segment is committed, with the frames and skips of those encodings.
TEST(MuxTaskTest, APoolWritesEachSegmentOnceWhole) {
  std::map<int64_t, int64_t> holder = {{0, 1}, {1, 0}};  // segment: member
  std::vector<int64_t> forgotten, lost;
  Muxing m([&](MuxTask::Setup& s) {
    CommitsByHolder(s, holder);
    s.forget = [&](int64_t seg) { forgotten.push_back(seg); };
    s.lost = [&](int64_t member, const base::Error&) {
      lost.push_back(member);
    };
  });
  m.SendFrom(0, kStart);
  m.SendFrom(1, kStart);
  // Browser 1 sends part of segment 0 and is lost; browser 0 encodes it
  // again after its own segment 1, whose chunks wait meanwhile.
  m.SendFrom(1, Chunk(0, 0, true));
  m.SendFrom(0, Chunk(1, 1000, true));
  m.SendFrom(0, R"({"skip":31,"why":"bad PNG","s":1})");
  m.SendFrom(0, Chunk(1, 1066, false));
  m.SendFrom(0, SegEnd(1, 2));
  // Segment 1 is held for later, beside what browser 1 sent.
  EXPECT_TRUE(fixtures::Eventually([&] { return m.budget.held() == 18u; }))
      << m.budget.held();
  holder[0] = 0;
  m.SendFrom(0, Chunk(0, 0, true));
  m.SendFrom(0, Chunk(0, 33, false));
  m.SendFrom(1, SegEnd(0, 1));  // too late: no longer its segment
  m.SendFrom(0, SegEnd(0, 2));
  ASSERT_TRUE(m.task.Done().WaitFor(kPatience));
  const MuxResult& r = m.task.Result();
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.accepted, 4);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.in_video, 4);
  EXPECT_EQ(Read(m.file.bytes).frames, 4);
  EXPECT_EQ(forgotten, (std::vector<int64_t>{1, 0}));
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(m.budget.held(), 0u);
}

// A segment given back: what its browser sent of it before is dropped
// with its word, and its next encoding of the segment alone is written.
TEST(MuxTaskTest, WhatWasSentOfASegmentGivenBackIsDropped) {
  std::map<int64_t, int64_t> holder = {{0, 0}};
  Muxing m([&](MuxTask::Setup& s) {
    CommitsByHolder(s, holder);
    s.forget = [](int64_t) {};
    s.lost = [](int64_t, const base::Error&) {};
  });
  m.SendFrom(0, kStart);
  m.SendFrom(0, Chunk(0, 0, true));
  m.SendFrom(0, Chunk(0, 33, false));
  m.SendFrom(0, R"({"back":0})");
  EXPECT_TRUE(fixtures::Eventually([&] { return m.budget.held() == 0u; }))
      << m.budget.held();
  m.SendFrom(0, Chunk(0, 0, true));
  m.SendFrom(0, Chunk(0, 33, false));
  m.SendFrom(0, Chunk(0, 67, false));
  m.SendFrom(0, SegEnd(0, 3));
  ASSERT_TRUE(m.task.Done().WaitFor(kPatience));
  EXPECT_TRUE(m.task.Result().done);
  EXPECT_EQ(m.task.Result().in_video, 3);
  EXPECT_EQ(Read(m.file.bytes).frames, 3);
  EXPECT_FALSE(m.failure.Failed().Closed());
}

// A sound that is not WAV, which the page would decode.
std::shared_ptr<AudioSource> CompressedSound() {
  char path[] = "/tmp/mux_task_soundXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_EQ(write(fd, "not a WAV", 9), 9);
  close(fd);
  auto source = AudioSource::Read(*OpenAudioFile(path), path);
  unlink(path);
  EXPECT_TRUE(source.ok());
  return std::move(*source);
}

const std::string kOpusHead("OpusHead\x01\x02\x38\x01\x80\xBB\0\0\0\0\0", 19);

// The page's message with its encoder's OpusHead.
std::string HeadMessage() {
  return R"({"audioHead":")" + Base64Encode(kOpusHead) + R"("})";
}

// Ends a run of six frames in one segment, and checks that all six were
// muxed without a failure.
void EndSixFrames(Muxing& m) {
  m.Send(SegEnd(0, 6));
  m.Send(R"({"done":true,"accepted":6,"skipped":0})");
  ASSERT_TRUE(m.task.Done().WaitFor(kPatience));
  EXPECT_TRUE(m.task.Result().done);
  EXPECT_EQ(m.task.Result().in_video, 6);
  EXPECT_FALSE(m.failure.Failed().Closed());
}

// A 20 ms Opus packet at `us`.
std::string Packet(int64_t us) {
  return R"({"at":)" + std::to_string(us) + R"(,"ad":20000,"audio":"AAEC"})";
}

// The sound: a stream waits for its encoder's OpusHead; packets that a new
// holder encodes again (their middle already received, the browser's
// times a microsecond off) are dropped; the last packet's padding cuts it
// at the end of the input's samples.
TEST(MuxTaskTest, TheSoundStartsTheStreamAndEndsItsTrackExactly) {
  AudioFeed feed(CompressedSound(), [] {});
  Muxing m([&](MuxTask::Setup& s) { s.audio = &feed; });
  m.Send(kStart);
  for (int i = 0; i < 6; ++i) m.Send(Chunk(0, i * 33, i == 0));
  EXPECT_TRUE(fixtures::Eventually([&] { return m.budget.held() > 0; }));
  EXPECT_EQ(m.file.bytes, "") << "nothing before the OpusHead";
  m.Send(HeadMessage());
  for (int64_t us : {0, 20000, 40000, 60000}) m.Send(Packet(us));
  for (int64_t us : {39999, 60001, 80000}) m.Send(Packet(us));
  m.Send(R"({"audioEnd":90000})");
  EndSixFrames(m);
  if (::testing::Test::HasFatalFailure()) return;

  // The cluster's blocks: video on track 1, audio on track 2 at 0, 20, 40,
  // 60 and 80 ms, the last in a BlockGroup with its padding.
  const std::string& b = m.file.bytes;
  auto top = Children(b, 0, b.size());
  ASSERT_TRUE(top && top->size() == 2);
  auto kids = Children(b, (*top)[1].data, (*top)[1].data + (*top)[1].size);
  ASSERT_TRUE(kids);
  std::vector<int> audio_ms;
  int video = 0;
  int64_t padding = -1;
  auto blockOf = [&](size_t at) {
    const int track = static_cast<uint8_t>(b[at]) & 0x7F;
    const int16_t rel =
        static_cast<int16_t>((static_cast<uint8_t>(b[at + 1]) << 8) |
                             static_cast<uint8_t>(b[at + 2]));
    if (track == 1) ++video;
    if (track == 2) audio_ms.push_back(rel);
  };
  for (const auto& e : *kids) {
    if (e.id != webm::kCluster) continue;
    auto blocks = Children(b, e.data, e.data + e.size);
    ASSERT_TRUE(blocks);
    for (const auto& k : *blocks) {
      if (k.id == webm::kSimpleBlock) blockOf(k.data);
      if (k.id != webm::kBlockGroup) continue;
      auto parts = Children(b, k.data, k.data + k.size);
      ASSERT_TRUE(parts);
      for (const auto& p : *parts) {
        if (p.id == webm::kBlock) blockOf(p.data);
        if (p.id == webm::kDiscardPadding) {
          padding = 0;
          for (size_t i = 0; i < p.size; ++i) {
            padding = (padding << 8) | static_cast<uint8_t>(b[p.data + i]);
          }
        }
      }
    }
  }
  EXPECT_EQ(video, 6);
  EXPECT_EQ(audio_ms, (std::vector<int>{0, 20, 40, 60, 80}));
  // The last packet ends at 100 ms and plays from 6.5 ms sooner; the
  // samples end at 90 ms.
  EXPECT_EQ(padding, 3'500'000);
}

// A sound that never answers holds the stream for the wait at most: an
// OpusHead that never comes leaves the video without an audio track, an
// end that never comes ends the track where its packets stop. Either way
// every frame is written, after one warning.
TEST(MuxTaskTest, ASoundThatNeverAnswersHoldsTheStreamForTheWaitAtMost) {
  for (bool head : {false, true}) {
    SCOPED_TRACE(head ? "no end" : "no OpusHead");
    StderrCapture err;
    AudioFeed feed(CompressedSound(), [] {});
    Muxing m([&](MuxTask::Setup& s) {
      s.audio = &feed;
      s.audio_wait = std::chrono::milliseconds(100);
      s.audio_decode_wait = std::chrono::milliseconds(100);
    });
    m.Send(kStart);
    if (head) {
      m.Send(HeadMessage());
      m.Send(Packet(0));
    }
    for (int i = 0; i < 6; ++i) m.Send(Chunk(0, i * 33, i == 0));
    EndSixFrames(m);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(Read(m.file.bytes).frames, 6 + (head ? 1 : 0));
    EXPECT_EQ(m.file.bytes.find("A_OPUS") != std::string::npos, head);
    EXPECT_EQ(m.budget.held(), 0u);
    const std::string said = err.Stop();
    EXPECT_NE(said.find("did not come in time"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace encoder::webcodecs
