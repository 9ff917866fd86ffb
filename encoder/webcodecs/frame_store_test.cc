#include "encoder/webcodecs/frame_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoder/testing/eventually.h"
#include "encoder/webcodecs/page_script.h"

namespace encoder::webcodecs {
namespace {

using namespace std::chrono_literals;
using Kind = FrameStore::Answer::Kind;
using fixtures::kBrief;
using fixtures::kPatience;

// Far from the clock's epoch: arrival times count from the first frame.
const base::Clock::time_point kStart = base::Clock::time_point() + 1000s;

std::string Name(int64_t i) { return "frame " + std::to_string(i); }

// A frame whose bytes name it, read `read_us` after kStart.
FrameRecord Frame(int64_t i, int64_t read_us = 0) {
  auto bytes = std::make_shared<const std::string>(Name(i));
  ByteView view(bytes, reinterpret_cast<const uint8_t*>(bytes->data()),
                bytes->size());
  view.set_read_at(kStart + std::chrono::microseconds(read_us));
  FrameRecord f;
  f.data = view;
  return f;
}

TEST(FrameStoreTest, CutsKeyFrameSegmentsAndHandsEachFrameOutOnce) {
  struct Case {
    const char* name;
    FrameRate rate;
    int64_t key_interval_us;
    int64_t frames;
    std::vector<int64_t> segments;  // frames in each
  };
  const Case cases[] = {
      // Frame 30 is exactly one interval after frame 0.
      {"30 fps", {30, 1}, 1'000'000, 65, {30, 30, 5}},
      // Segments start at 0, 1.001 s, 2.002 s.
      {"29.97 fps", {30000, 1001}, 1'000'000, 61, {30, 30, 1}},
      {"interval between frames", {10, 1}, 250'000, 7, {3, 3, 1}},
      {"interval of one frame", {4, 1}, 250'000, 3, {1, 1, 1}},
      {"shorter than an interval", {30, 1}, 1'000'000, 30, {30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStore store({c.rate, c.key_interval_us});
    for (int64_t i = 0; i < c.frames; ++i) store.Add(Frame(i));
    const int64_t last = static_cast<int64_t>(c.segments.size()) - 1;
    // A segment ends when the next one starts; the last one, and whether
    // another follows, is not known before the input ends.
    for (int64_t s = 0; s < last; ++s) {
      EXPECT_EQ(store.Take(s, c.segments[s]).kind, Kind::kEnd) << s;
    }
    EXPECT_EQ(store.Take(last, c.segments[last]).kind, Kind::kWait);
    EXPECT_EQ(store.Take(last + 1, 0).kind, Kind::kWait);
    store.End();
    EXPECT_EQ(store.Take(last, c.segments[last]).kind, Kind::kEnd);
    EXPECT_EQ(store.Take(last + 1, 0).kind, Kind::kEnd);
    EXPECT_EQ(store.Take(last + 5, 3).kind, Kind::kEnd);

    // The page works on several segments side by side: later ones first.
    int64_t first = c.frames;
    for (int64_t s = last; s >= 0; --s) {
      first -= c.segments[s];
      for (int64_t n = 0; n < c.segments[s]; ++n) {
        SCOPED_TRACE(testing::Message() << "segment " << s << " frame " << n);
        FrameStore::Answer a = store.Take(s, n);
        ASSERT_EQ(a.kind, Kind::kFrame);
        EXPECT_EQ(a.index, first + n);
        EXPECT_EQ(a.time_us, FrameTimeUs(first + n, c.rate));
        EXPECT_EQ(a.frame.data.str(), Name(first + n));
        EXPECT_EQ(store.Take(s, n).kind, Kind::kGone);
      }
    }
    EXPECT_EQ(first, 0);
    EXPECT_EQ(store.added(), c.frames);
    EXPECT_EQ(store.taken(), c.frames);
    EXPECT_EQ(store.held(), 0u);
  }
}

TEST(FrameStoreTest, CountsWhatItHoldsAndTakesNothingAfterTheEnd) {
  FrameStore store({FrameRate{10, 1}, 250'000});  // segments of 3 frames
  EXPECT_EQ(store.Take(0, 0).kind, Kind::kWait);
  for (int64_t i = 0; i < 4; ++i) store.Add(Frame(i));
  EXPECT_EQ(store.added(), 4);
  EXPECT_EQ(store.held(), 4u);
  EXPECT_EQ(store.Take(0, 1).kind, Kind::kFrame);
  EXPECT_EQ(store.Take(0, 1).kind, Kind::kGone);
  EXPECT_EQ(store.Take(-1, 0).kind, Kind::kGone);
  EXPECT_EQ(store.Take(0, -1).kind, Kind::kGone);
  EXPECT_EQ(store.taken(), 1);
  EXPECT_EQ(store.held(), 3u);

  store.End();
  store.Add(Frame(4));  // a frame after the end is not the video's
  EXPECT_EQ(store.added(), 4);
  EXPECT_EQ(store.held(), 3u);
  EXPECT_EQ(store.Take(1, 1).kind, Kind::kEnd);
  EXPECT_EQ(store.EndTimeUs(), 400'000);

  FrameStore empty({FrameRate{30, 1}});
  empty.End();
  EXPECT_EQ(empty.Take(0, 0).kind, Kind::kEnd);
}

TEST(FrameStoreTest, ArrivalTimesAreWholeMillisecondsThatAlwaysMoveOn) {
  struct Arrival {
    int64_t read_us;  // after the first frame
    int64_t want_us;
    int64_t segment;
  };
  const Arrival arrivals[] = {
      {0, 0, 0},
      {400, 1'000, 0},          // the first's millisecond: moves on
      {10'400, 10'000, 0},      // rounded down
      {10'600, 11'000, 0},      // rounded up
      {11'200, 12'000, 0},      // the last one's millisecond
      {11'300, 13'000, 0},      // and again
      {-5'000, 14'000, 0},      // read before the first: never back in time
      {999'600, 1'000'000, 1},  // a key interval once rounded
      {1'999'000, 1'999'000, 1},
      {2'000'000, 2'000'000, 2},
  };
  FrameStore store({std::nullopt, 1'000'000});
  for (size_t i = 0; i < std::size(arrivals); ++i) {
    store.Add(Frame(static_cast<int64_t>(i), arrivals[i].read_us));
  }
  store.End();
  int64_t segment = 0, n = 0;
  for (size_t i = 0; i < std::size(arrivals); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    if (arrivals[i].segment != segment) {
      EXPECT_EQ(store.Take(segment, n).kind, Kind::kEnd);
      segment = arrivals[i].segment;
      n = 0;
    }
    FrameStore::Answer a = store.Take(segment, n++);
    ASSERT_EQ(a.kind, Kind::kFrame);
    EXPECT_EQ(a.index, static_cast<int64_t>(i));
    EXPECT_EQ(a.time_us, arrivals[i].want_us);
  }
  EXPECT_EQ(store.Take(segment, n).kind, Kind::kEnd);
}

TEST(FrameStoreTest, EndTimeIsWhereTheNextFrameWouldBe) {
  struct Case {
    const char* name;
    std::optional<FrameRate> rate;
    std::vector<int64_t> read_us;  // one per frame; ignored at a rate
    int64_t want_us;
  };
  const Case cases[] = {
      {"nothing at a rate", FrameRate{30, 1}, {}, 0},
      {"at a rate", FrameRate{30, 1}, {0, 0, 0}, 100'000},
      {"at 29.97 fps", FrameRate{30000, 1001}, {0}, 33'367},
      {"nothing on arrival", std::nullopt, {}, 0},
      {"one frame on arrival", std::nullopt, {0}, 33'333},
      {"last interval again", std::nullopt, {0, 10'000, 50'000}, 90'000},
      {"moved-on times", std::nullopt, {0, 0, 0}, 3'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStore store({c.rate});
    for (size_t i = 0; i < c.read_us.size(); ++i) {
      store.Add(Frame(static_cast<int64_t>(i), c.read_us[i]));
    }
    EXPECT_EQ(store.EndTimeUs(), c.want_us);
    store.End();
    EXPECT_EQ(store.EndTimeUs(), c.want_us);
  }
}

// A video that ends before the frames read ends at the first frame it
// left out, in both clocks; once the input is cut, no later than the cut.
TEST(FrameStoreTest, AVideoCutShortEndsAtTheFirstFrameLeftOut) {
  struct Case {
    const char* name;
    std::optional<FrameRate> rate;
    std::vector<int64_t> read_us;  // one per frame; ignored at a rate
    int64_t last_written_us, want_us;
  };
  const Case cases[] = {
      {"at a rate", FrameRate{30, 1}, {0, 0, 0, 0}, 33'333, 66'667},
      {"at 29.97 fps", FrameRate{30000, 1001}, {0, 0, 0}, 33'367, 66'733},
      {"the last frame written", FrameRate{30, 1}, {0, 0, 0}, 66'667, 100'000},
      {"on arrival", std::nullopt, {0, 10'000, 50'000, 51'000}, 10'000, 50'000},
      {"on arrival, the last",
       std::nullopt,
       {0, 10'000, 50'000},
       50'000,
       90'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStore store({c.rate});
    for (size_t i = 0; i < c.read_us.size(); ++i) {
      store.Add(Frame(static_cast<int64_t>(i), c.read_us[i]));
    }
    EXPECT_EQ(store.EndAfterUs(c.last_written_us), c.want_us);
  }
  FrameStore cut({FrameRate{30, 1}});
  for (int64_t i = 0; i < 6; ++i) cut.Add(Frame(i));
  cut.CutBefore(3, 100'000);
  EXPECT_EQ(cut.EndAfterUs(33'333), 66'667);
  EXPECT_EQ(cut.EndAfterUs(66'667), 100'000);
}

// The segment that the next frame read may join: the last while it is
// open, or the one the next frame begins; none once the input is over.
TEST(FrameStoreTest, TheSegmentBeingReadIsTheLastOpenOneOrTheNext) {
  FrameStore store({FrameRate{10, 1}});
  EXPECT_TRUE(store.Reading(0));
  for (int64_t i = 0; i < 5; ++i) store.Add(Frame(i));
  EXPECT_TRUE(store.Reading(0));
  EXPECT_FALSE(store.Reading(1));
  for (int64_t i = 5; i < 11; ++i) store.Add(Frame(i));  // 10 begins 1
  EXPECT_FALSE(store.Reading(0));
  EXPECT_TRUE(store.Reading(1));
  store.End();
  EXPECT_FALSE(store.Reading(1));
  EXPECT_FALSE(store.Reading(2));
}

TEST(FrameStoreTest, WaitHeldBelowWakesWhenPokedAfterATakeOrWhenStopped) {
  FrameStore store({FrameRate{30, 1}});
  for (int64_t i = 0; i < 3; ++i) store.Add(Frame(i));
  base::Signal stop;
  EXPECT_TRUE(store.WaitHeldBelow(4, stop));  // already below

  auto below = std::async(std::launch::async,
                          [&] { return store.WaitHeldBelow(3, stop); });
  store.Poke();  // nothing changed: it waits on
  EXPECT_EQ(below.wait_for(kBrief), std::future_status::timeout);
  EXPECT_EQ(store.Take(0, 0).kind, Kind::kFrame);
  store.Poke();
  EXPECT_EQ(below.wait_for(kPatience), std::future_status::ready);

  auto stopped = std::async(std::launch::async,
                            [&] { return store.WaitHeldBelow(1, stop); });
  EXPECT_EQ(stopped.wait_for(kBrief), std::future_status::timeout);
  stop.Close();
  EXPECT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  store.Poke();  // frees a waiter that missed its wake-up
  EXPECT_FALSE(stopped.get());
  EXPECT_TRUE(below.get());
}

// The engine's use: a feeder kept below a number of held frames, a taker
// that pokes it after each frame, across segments and the end.
TEST(FrameStoreTest, AFeederHeldBelowALimitGetsEveryFrameToTheTaker) {
  constexpr int64_t kFrames = 300;
  constexpr size_t kLimit = 4;
  FrameStore store({FrameRate{30, 1}});
  base::Signal stop;
  std::atomic<size_t> most_held{0};
  std::thread feeder([&] {
    for (int64_t i = 0; i < kFrames; ++i) {
      if (!store.WaitHeldBelow(kLimit, stop)) break;
      store.Add(Frame(i));
      most_held = std::max(most_held.load(), store.held());
    }
    store.End();
  });
  std::vector<int64_t> got;
  fixtures::Deadline deadline;
  for (int64_t s = 0, n = 0; !deadline.Passed();) {
    FrameStore::Answer a = store.Take(s, n);
    if (a.kind == Kind::kFrame) {
      got.push_back(a.index);
      ++n;
      store.Poke();
    } else if (a.kind == Kind::kWait) {
      std::this_thread::yield();
    } else if (a.kind == Kind::kEnd && n > 0) {
      ++s;
      n = 0;
    } else {
      break;  // past the last segment, or kGone, which is wrong here
    }
  }
  stop.Close();  // frees a feeder stuck on a missed wake-up
  feeder.join();
  EXPECT_FALSE(deadline.Passed());
  std::vector<int64_t> want(kFrames);
  for (int64_t i = 0; i < kFrames; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(got, want);
  EXPECT_LE(most_held.load(), kLimit);
}

}  // namespace
}  // namespace encoder::webcodecs
