#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/task/context.h"
#include "base/task/defer.h"
#include "base/task/error.h"
#include "base/task/queue.h"
#include "base/task/signal.h"
#include "base/task/waitgroup.h"

namespace base {
namespace {

using namespace std::chrono_literals;  // NOLINT

TEST(ErrorTest, WrapAndResult) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(Wrap("phrase", none));
  Error e = Wrap("create hidden tab", Error::New("boom"));
  EXPECT_TRUE(e);
  EXPECT_EQ(e.text(), "create hidden tab: boom");
  EXPECT_EQ(Wrap("x", CanceledError()).kind(), ErrorKind::kCanceled);

  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Error::New("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "no");
}

TEST(QueueTest, ClosedQueueYieldsRemainingThenEnd) {
  Queue<int> q(3);
  q.Put(1);
  q.Put(2);
  q.Close();
  EXPECT_EQ(q.Take(), 1);
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.Take(), std::nullopt);
  EXPECT_EQ(q.Take(), std::nullopt);
  EXPECT_FALSE(q.TryPut(3));
}

// A full queue's producer resumes only once half the room is free; with
// every capacity, odd and even, nothing may stall or reorder.
TEST(QueueTest, PutWaitsWhileFullAndOrderIsKept) {
  for (size_t cap : {1, 2, 5, 10}) {
    Queue<int> q(cap);
    constexpr int kN = 10000;
    std::thread producer([&] {
      for (int i = 0; i < kN; ++i) q.Put(i);
      q.Close();
    });
    int want = 0;
    while (auto v = q.Take()) {
      EXPECT_LE(q.Size(), cap);
      EXPECT_EQ(*v, want++);
    }
    EXPECT_EQ(want, kN) << "capacity " << cap;
    producer.join();
  }
}

TEST(QueueTest, PutAndTakeGiveWayToStop) {
  Queue<int> q(1);
  Signal stop;
  ASSERT_TRUE(q.Put(1, stop));
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    stop.Close();
  });
  EXPECT_FALSE(q.Put(2, stop));  // full until stop closes
  closer.join();
  EXPECT_FALSE(q.Put(3, stop));  // already closed

  Queue<int> empty(1);
  Signal stop2;
  std::thread closer2([&] {
    std::this_thread::sleep_for(20ms);
    stop2.Close();
  });
  EXPECT_EQ(empty.Take(stop2), std::nullopt);
  closer2.join();
}

TEST(SignalTest, CloseWakesEveryWaiterAndRunsWatchesOnce) {
  Signal s;
  std::atomic<int> woken{0}, watched{0};
  Watch w = s.OnClose([&] { ++watched; });
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      s.Wait();
      ++woken;
    });
  }
  s.Close();
  s.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(watched, 1);
  // A watch on a closed signal runs at once.
  Watch late = s.OnClose([&] { ++watched; });
  EXPECT_EQ(watched, 2);
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(SignalTest, ResetWatchDoesNotRun) {
  Signal s;
  int ran = 0;
  {
    Watch w = s.OnClose([&] { ++ran; });
  }
  s.Close();
  EXPECT_EQ(ran, 0);
}

// A watcher may touch its own state from its callback: once its Watch is
// gone, the callback no longer runs, even when another thread was closing
// the signal just then. A callback that drops watches of its own signal
// does not wait for itself.
TEST(SignalTest, DestroyedWatchWaitsForItsRunningCallback) {
  Signal s;
  std::atomic<bool> entered{false}, release{false}, reset_done{false};
  auto w = std::make_unique<Watch>(s.OnClose([&] {
    entered = true;
    while (!release) std::this_thread::yield();
  }));
  std::optional<Watch> own;
  own = s.OnClose([&] { own.reset(); });
  std::thread closer([&] { s.Close(); });
  while (!entered) std::this_thread::yield();
  std::thread resetter([&] {
    w.reset();
    reset_done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reset_done);  // its callback is still running
  release = true;
  resetter.join();
  closer.join();
  EXPECT_TRUE(reset_done);
  EXPECT_FALSE(own.has_value());
}

TEST(SignalTest, WaitAnyAndTimer) {
  Signal a, b;
  EXPECT_EQ(WaitAny({a, b}, Clock::now() + 10ms), -1);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    b.Close();
  });
  EXPECT_EQ(WaitAny({a, b}), 1);
  t.join();
  EXPECT_FALSE(a.WaitFor(5ms));
}

TEST(ContextTest, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done().Closed());
  EXPECT_TRUE(grandchild.Done().Closed());
  EXPECT_EQ(grandchild.Err().kind(), ErrorKind::kCanceled);
  EXPECT_FALSE(parent.Done().Closed());
  EXPECT_FALSE(parent.Err());
  cancel_parent();
  EXPECT_EQ(parent.Err().text(), "context canceled");
  EXPECT_FALSE(Context::Background().Done().Closed());
}

TEST(ContextTest, DeadlineEndsContextAndItsChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  Defer release([c = cancel] { c(); });
  auto [child, cancel_child] = WithCancel(ctx);
  auto [longer, cancel_longer] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(longer.Deadline() == ctx.Deadline());
  child.Done().Wait();
  EXPECT_EQ(child.Err().kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  // Children end on the timer thread right after their parent.
  EXPECT_TRUE(longer.Done().WaitFor(5s));
  cancel();  // after the deadline: the error stays
  EXPECT_EQ(ctx.Err().kind(), ErrorKind::kDeadlineExceeded);

  auto [past, cancel_past] =
      WithDeadline(Context::Background(), Clock::now() - 1ms);
  EXPECT_TRUE(past.Done().Closed());
}

TEST(WaitGroupTest, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(2ms);
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 8);
  for (auto& t : ts) t.join();
}

TEST(DeferTest, RunsInReverseOrderUnlessCancelled) {
  std::string order;
  {
    Defer a([&] { order += "a"; });
    Defer b([&] { order += "b"; });
    Defer c([&] { order += "c"; });
    c.Cancel();
  }
  EXPECT_EQ(order, "ba");
}

// Many producers' signals racing with takers: exercised mainly for TSan.
TEST(QueueTest, StressTakeWithStop) {
  for (int round = 0; round < 200; ++round) {
    Queue<int> q(1);
    Signal stop;
    std::thread producer([&] {
      for (int i = 0; q.Put(i, stop); ++i) {
      }
      q.Close();
    });
    int taken = 0;
    while (q.Take(stop)) {
      if (++taken >= round) stop.Close();
    }
    stop.Close();
    producer.join();
  }
}

}  // namespace
}  // namespace base
