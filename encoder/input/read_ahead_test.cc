#include "encoder/input/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "encoder/input/png_split.h"
#include "encoder/testing/count.h"
#include "encoder/testing/eventually.h"
#include "encoder/testing/stderr_capture.h"

namespace encoder {
namespace {

using encoder::fixtures::Count;
using namespace std::chrono_literals;
using fixtures::Deadline;
using fixtures::Eventually;
using fixtures::kBrief;
using fixtures::kPatience;
using fixtures::StderrCapture;

const base::Clock::time_point kStart = base::Clock::time_point() + 1000s;

// Ten bytes that name image i, read i ms after kStart. The hold passes
// bytes on, whatever they are.
ByteView Image(int i) {
  std::string text = std::to_string(i);
  text.resize(10, '.');
  auto bytes = std::make_shared<const std::string>(std::move(text));
  ByteView view(bytes, reinterpret_cast<const uint8_t*>(bytes->data()),
                bytes->size());
  view.set_read_at(kStart + std::chrono::milliseconds(i));
  return view;
}

// Takes image i from `ahead`, unchanged, arrival time included.
void ExpectImage(ReadAhead& ahead, const base::Signal& halt, int i) {
  std::optional<ByteView> image = ahead.Take(halt);
  ASSERT_TRUE(image) << "image " << i;
  EXPECT_EQ(image->str(), Image(i).str());
  EXPECT_EQ(image->read_at(), Image(i).read_at()) << "image " << i;
}

constexpr std::string_view kLateWarning = "later frames' times may be late";

// A hold on an input queue the test feeds. It is stopped when the test
// ends, as the run stops it, so that a failed test cannot leave its task
// waiting for room that nobody will make.
struct Hold {
  explicit Hold(size_t budget = kRunBudgetBytes, size_t capacity = 1)
      : images(capacity),
        ahead(std::make_unique<ReadAhead>(
            images, stop, std::make_shared<ByteBudget>(budget))) {}
  ~Hold() { stop.Close(); }

  base::Queue<ByteView> images;
  base::Signal stop;
  std::unique_ptr<ReadAhead> ahead;
};

// Puts images 0 to n - 1 on `images` from a task of its own, counting
// them, then closes the queue; a put gives up once `until` closes.
class Feeder {
 public:
  Feeder(base::Queue<ByteView>& images, int n, base::Signal until)
      : task_([this, &images, n, until] {
          for (int i = 0; i < n; ++i) {
            if (!images.Put(Image(i), until)) break;
            ++put_;
          }
          images.Close();
        }) {}
  ~Feeder() { Join(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  int put() const { return put_; }
  void Join() {
    if (task_.joinable()) task_.join();
  }

 private:
  std::atomic<int> put_{0};
  std::thread task_;  // last: it counts into put_
};

TEST(ReadAheadTest, ReadsOnWithoutATakerWithinItsBudgetQuietly) {
  StderrCapture err;
  {
    Hold h;
    Deadline deadline;
    // Each put returns only because the hold takes what came before.
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(h.images.Put(Image(i), deadline.signal())) << i;
    }
    h.images.Close();
    for (int i = 0; i < 50; ++i) ExpectImage(*h.ahead, deadline.signal(), i);
    EXPECT_EQ(h.ahead->Take(deadline.signal()), std::nullopt);
    EXPECT_EQ(h.ahead->Take(deadline.signal()), std::nullopt);
    EXPECT_FALSE(deadline.Passed());
  }
  EXPECT_EQ(Count(err.Stop(), kLateWarning), 0u);
}

TEST(ReadAheadTest, HandsOutEveryImageInOrderWhateverTheBudget) {
  struct Case {
    const char* name;
    size_t budget;
  };
  const Case cases[] = {
      {"default", kRunBudgetBytes},
      {"a few images", 25},
      {"less than an image", 4},  // one at a time, but on
  };
  constexpr int kImages = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture err;  // the small budgets warn
    Hold h(c.budget);
    Deadline deadline;
    Feeder feeder(h.images, kImages, deadline.signal());
    for (int i = 0; i < kImages; ++i) {
      ExpectImage(*h.ahead, deadline.signal(), i);
    }
    EXPECT_EQ(h.ahead->Take(deadline.signal()), std::nullopt);
    feeder.Join();
    EXPECT_FALSE(deadline.Passed());
  }
}

TEST(ReadAheadTest, PastItsBudgetHoldsTheInputBackAndWarnsOnce) {
  constexpr int kImages = 20;
  StderrCapture err;
  {
    Hold h(25);
    Deadline deadline;
    Feeder feeder(h.images, kImages, deadline.signal());
    // It reads on while it holds at most its budget: three images, 30
    // bytes. A fourth waits in hand, a fifth in the queue; the feeder waits.
    EXPECT_TRUE(Eventually([&] { return feeder.put() == 5; }));
    EXPECT_FALSE(Eventually([&] { return feeder.put() > 5; }, kBrief));
    // Room for one more, then it waits again.
    ExpectImage(*h.ahead, deadline.signal(), 0);
    EXPECT_TRUE(Eventually([&] { return feeder.put() == 6; }));
    EXPECT_FALSE(Eventually([&] { return feeder.put() > 6; }, kBrief));

    for (int i = 1; i < kImages; ++i) {
      ExpectImage(*h.ahead, deadline.signal(), i);
    }
    EXPECT_EQ(h.ahead->Take(deadline.signal()), std::nullopt);
    feeder.Join();
    EXPECT_FALSE(deadline.Passed());
  }
  const std::string text = err.Stop();
  EXPECT_EQ(Count(text, kLateWarning), 1u) << text;
}

// The budget is the run's: what others hold (the engine's frames and
// segments) holds the reading back as much as what the hold has, and
// letting it go lets the reading on.
TEST(ReadAheadTest, WhatOthersHoldOfTheBudgetHoldsTheReadingBack) {
  StderrCapture err;
  base::Queue<ByteView> images(1);
  base::Signal stop;
  auto budget = std::make_shared<ByteBudget>(25);
  budget->Add(30);  // another holder's
  ReadAhead ahead(images, stop, budget);
  Deadline deadline;
  Feeder feeder(images, 3, deadline.signal());
  // One image waits in the hold's hand, one in the queue; none is held.
  EXPECT_TRUE(Eventually([&] { return feeder.put() == 2; }));
  EXPECT_FALSE(Eventually([&] { return feeder.put() > 2; }, kBrief));
  EXPECT_EQ(budget->held(), 30u);
  budget->Release(30);
  for (int i = 0; i < 3; ++i) ExpectImage(ahead, deadline.signal(), i);
  EXPECT_EQ(ahead.Take(deadline.signal()), std::nullopt);
  EXPECT_EQ(budget->held(), 0u);
  feeder.Join();
  stop.Close();
  EXPECT_EQ(Count(err.Stop(), kLateWarning), 1u);
}

// While reading past the budget is allowed (for the segment written
// next), the hold reads on however full the budget is; once it is not, the
// reading waits again.
TEST(ReadAheadTest, AllowedOverTheBudgetTheReadingGoesOn) {
  StderrCapture err;
  base::Queue<ByteView> images(1);
  base::Signal stop;
  auto budget = std::make_shared<ByteBudget>(25);
  budget->Add(30);  // another holder's
  ReadAhead ahead(images, stop, budget);
  Deadline deadline;
  Feeder feeder(images, 6, deadline.signal());
  EXPECT_TRUE(Eventually([&] { return feeder.put() == 2; }));
  budget->AllowOver(true);
  EXPECT_TRUE(Eventually([&] { return feeder.put() == 6; }));
  EXPECT_TRUE(Eventually([&] { return budget->held() > 30; }));
  budget->AllowOver(false);
  for (int i = 0; i < 6; ++i) ExpectImage(ahead, deadline.signal(), i);
  EXPECT_EQ(ahead.Take(deadline.signal()), std::nullopt);
  feeder.Join();
  stop.Close();
  (void)err.Stop();
}

TEST(ReadAheadTest, AWaitingTakeEndsWhenHaltOrStopCloses) {
  for (const bool by_halt : {true, false}) {
    SCOPED_TRACE(by_halt ? "halt" : "stop");
    Hold h;  // its input never ends
    base::Signal halt;
    auto taken =
        std::async(std::launch::async, [&] { return h.ahead->Take(halt); });
    EXPECT_EQ(taken.wait_for(kBrief), std::future_status::timeout);
    (by_halt ? halt : h.stop).Close();
    EXPECT_EQ(taken.wait_for(kPatience), std::future_status::ready);
    halt.Close();  // frees a Take that missed its wake-up
    EXPECT_EQ(taken.get(), std::nullopt);
  }
}

// The run stops its splitter and the hold together while the input may go
// on: the task ends wherever it waits, though nobody takes what it holds.
TEST(ReadAheadTest, StopEndsTheTaskWhileTheInputGoesOn) {
  struct Case {
    const char* name;
    size_t budget;
    int images;
    size_t left_in_queue;  // once the hold waits
  };
  const Case cases[] = {
      {"waiting for input", kRunBudgetBytes, 2, 0},
      // One image held, one in hand: the queue keeps the third.
      {"waiting for room", 5, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture err;
    Hold h(c.budget, kPNGQueueCapacity);  // its input never ends
    for (int i = 0; i < c.images; ++i) h.images.Put(Image(i));
    EXPECT_TRUE(Eventually([&] { return h.images.Size() == c.left_in_queue; }));
    h.stop.Close();
    auto ended = std::async(std::launch::async, [&] { h.ahead.reset(); });
    EXPECT_EQ(ended.wait_for(kPatience), std::future_status::ready);
  }
}

}  // namespace
}  // namespace encoder
