#include "encoder/webcodecs/mux_task.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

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
  Muxing()
      : store(FrameClock{FrameRate{30, 1}}, &budget),
        payloads(1),
        task({file, store, budget, activity, failure, progress, false,
              33'333'333, webm::VideoCodec::kVP9, [this] { ++changed; }},
             payloads) {}
  ~Muxing() { payloads.Close(); }
  void Send(const std::string& m) { payloads.Put(m); }

  MemoryFile file;
  ByteBudget budget;
  FrameStore store;
  Activity activity;
  RunFailure failure;
  VideoProgress progress;
  std::atomic<int> changed{0};
  base::Queue<std::string> payloads;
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

}  // namespace
}  // namespace encoder::webcodecs
