#include "encoder/page/output_spool.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoder/testing/eventually.h"

namespace encoder {
namespace {

using fixtures::Deadline;
using fixtures::Eventually;
using fixtures::kBrief;
using fixtures::kPatience;

// The run's chunk queue holds one chunk: the writer takes a chunk when the
// queue accepts it, and whatever else was put waits in the spool.
class OutputSpoolTest : public testing::Test {
 protected:
  // A failed test may leave chunks no writer will take: the spool then
  // drops them, so that its destructor returns.
  ~OutputSpoolTest() override { writer_done.Close(); }

  base::Queue<Chunk> out{1};
  base::Signal writer_done;
  OutputSpool spool{out, writer_done};
};

TEST_F(OutputSpoolTest, PutNeverWaitsForTheWriterAndChunksArriveInOrder) {
  std::vector<Chunk> put;
  size_t bytes = 0;
  auto put_one = [&](int i) {
    put.push_back("chunk " + std::to_string(i) + ";");
    bytes += put.back().size();
    spool.Put(put.back());
  };
  // Nobody reads yet.
  for (int i = 0; i < 100; ++i) put_one(i);
  EXPECT_TRUE(Eventually(
      [&] { return spool.Waiting() == bytes - put.front().size(); }));

  std::vector<Chunk> got;
  Deadline deadline;
  std::thread writer([&] {
    while (std::optional<Chunk> c = out.Take(deadline.signal())) {
      got.push_back(*std::move(c));
    }
  });
  for (int i = 100; i < 300; ++i) put_one(i);
  spool.Close();
  spool.Put("late");
  writer.join();
  EXPECT_FALSE(deadline.Passed()) << "the queue did not close";
  EXPECT_EQ(got, put);
  EXPECT_EQ(spool.Waiting(), 0u);
}

TEST_F(OutputSpoolTest, WaitAtMostWakesWhenTheWriterTookEnoughOrOnStop) {
  for (char c : {'a', 'b', 'c', 'd'}) spool.Put(Chunk(10, c));
  ASSERT_TRUE(Eventually([&] { return spool.Waiting() == 30; }));
  base::Signal stop;
  EXPECT_TRUE(spool.WaitAtMost(30, stop));  // already at most

  auto at_most = std::async(std::launch::async,
                            [&] { return spool.WaitAtMost(10, stop); });
  Deadline deadline;
  EXPECT_EQ(out.Take(deadline.signal()), Chunk(10, 'a'));
  EXPECT_EQ(at_most.wait_for(kBrief), std::future_status::timeout);  // 20
  EXPECT_EQ(out.Take(deadline.signal()), Chunk(10, 'b'));
  EXPECT_EQ(at_most.wait_for(kPatience), std::future_status::ready);

  auto stopped =
      std::async(std::launch::async, [&] { return spool.WaitAtMost(0, stop); });
  EXPECT_EQ(stopped.wait_for(kBrief), std::future_status::timeout);
  stop.Close();
  EXPECT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  spool.Close();  // also frees a waiter that missed its wake-up
  EXPECT_FALSE(stopped.get());
  EXPECT_TRUE(at_most.get());

  EXPECT_EQ(out.Take(deadline.signal()), Chunk(10, 'c'));
  EXPECT_EQ(out.Take(deadline.signal()), Chunk(10, 'd'));
  EXPECT_EQ(out.Take(deadline.signal()), std::nullopt);
  EXPECT_FALSE(deadline.Passed());
}

TEST_F(OutputSpoolTest, AfterTheWriterIsDoneWhatWaitsAndLaterPutsAreDropped) {
  for (const char* c : {"a", "bb", "ccc"}) spool.Put(c);
  ASSERT_TRUE(Eventually([&] { return spool.Waiting() == 5; }));
  base::Signal stop;
  auto drained =
      std::async(std::launch::async, [&] { return spool.WaitAtMost(0, stop); });
  EXPECT_EQ(drained.wait_for(kBrief), std::future_status::timeout);

  writer_done.Close();
  EXPECT_EQ(drained.wait_for(kPatience), std::future_status::ready);
  stop.Close();  // frees the waiter had it missed its wake-up
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(spool.Waiting(), 0u);
  spool.Put("dddd");
  EXPECT_EQ(spool.Waiting(), 0u);
  // The queue ends without Close: nothing more can reach it.
  Deadline deadline;
  EXPECT_EQ(out.Take(deadline.signal()), "a");
  EXPECT_EQ(out.Take(deadline.signal()), std::nullopt);
  EXPECT_FALSE(deadline.Passed()) << "the queue did not close";
}

// What the callback saw, owned with it: the spool, and the task that runs
// the callback, outlive the test body.
struct Seen {
  std::mutex mu;
  std::vector<size_t> waiting;
};

// The engine pokes its held-back page from the callback, which must find
// the taken chunk no longer counted.
TEST_F(OutputSpoolTest, OnTakenRunsForEachChunkOnceItNoLongerCounts) {
  auto seen = std::make_shared<Seen>();
  spool.OnTaken([this, seen] {
    const size_t w = spool.Waiting();
    std::lock_guard lock(seen->mu);
    seen->waiting.push_back(w);
  });
  for (int i = 0; i < 3; ++i) spool.Put(Chunk(10, 'x'));
  Deadline deadline;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(out.Take(deadline.signal()));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->waiting.size() == 3;
  }));
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->waiting.size(), 3u);
  EXPECT_EQ(seen->waiting.back(), 0u);
}

}  // namespace
}  // namespace encoder
