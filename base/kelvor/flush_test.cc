/*
 * Drives the flush registry in child processes, where handlers append letters to a shared string
 * so that run order and skipped handlers read back as text. Each case body registers handlers,
 * calls FlushWithTimeout, collects failed checks and leaves through Finish, whose status the
 * parent's EXPECT_EXIT tests.
 */
#include "base/kelvor/flush.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "base/task/signal.h"

namespace base::kelvor {
namespace {

using namespace std::chrono_literals;

// The registry is process-wide and only grows, so every case runs in a
// fresh child process (death-test machinery) and reports its findings on
// standard error; exit status 0 means every check held.
class FlushTest : public ::testing::Test {
 protected:
  // Threadsafe style re-executes the test binary for the child instead of carrying on from a bare
  // fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string problems;
void Check(bool ok, const std::string& what) {
  if (!ok) problems += "FAILED: " + what + "\n";
}
// Reports all collected failures at once; _Exit then skips atexit handlers and static destructors.
[[noreturn]] void Finish() {
  std::fputs(problems.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(problems.empty() ? 0 : 1);
}

std::string order;  // appended to by the handlers of one child

// Kept out of line so that its name shows in the stack OnFlush captures, which the report pattern
// looks for.
__attribute__((noinline)) void registerSlowHandler(const Signal& release) {
  OnFlush([release] {
    order += "C";
    release.Wait();
  });
  // Keeps the OnFlush call from becoming a tail call, which would drop this frame.
  asm volatile("");
}

void runsNewestFirstAndLaterRegistrationsJoinLaterRunsChild() {
  OnFlush([] { order += "A"; });
  OnFlush([] {
    order += "B";
    // The first run works on a snapshot of three handlers, so D joins only the second run, whose
    // four give DCBA.
    OnFlush([] { order += "D"; });
  });
  OnFlush([] { order += "C"; });
  auto [done, err] = FlushWithTimeout(5s);
  Check(!err, "first run: " + err.text());
  Check(done.Closed(), "done signal closed");
  Check(order == "CBA", "order " + order);
  order.clear();
  auto [done2, err2] = FlushWithTimeout(5s);
  Check(!err2, "second run: " + err2.text());
  Check(order == "DCBA", "second order " + order);
  Check(!IsFlushing(), "not flushing after the runs");
  Finish();
}

TEST_F(FlushTest, RunsNewestFirstAndLaterRegistrationsJoinLaterRuns) {
  EXPECT_EXIT(runsNewestFirstAndLaterRegistrationsJoinLaterRunsChild(),
              ::testing::ExitedWithCode(0), "");
}

void noHandlersChild() {
  auto [done, err] = FlushWithTimeout(1s);
  Check(!err, err.text());
  Check(done.Closed(), "done signal closed");
  Finish();
}

TEST_F(FlushTest, NoHandlers) {
  EXPECT_EXIT(noHandlersChild(), ::testing::ExitedWithCode(0), "");
}

void timeoutWhileFirstHandlerBlocksChild() {
  Signal release;
  OnFlush([] { order += "A"; });
  OnFlush([] { order += "B"; });
  registerSlowHandler(release);
  auto [done, err] = FlushWithTimeout(100ms);
  const std::string text = err.text();
  // The blocked handler has index 2 and none has returned, so lastProcessedIdx is still 3: the
  // report names flusher 3 - 1 = 2 and counts 2 remaining.
  static const std::regex want(
      "kelvor\\.FlushWithTimeout: timed out, executing flush handlers "
      "exceeded 100ms \\(2 flushers remaining\\), profile:\n"
      "flusher 2 is taking [0-9.]+ms, source:\n"
      "thread [0-9]+ \\[running\\]:\n"
      "[^\n]*registerSlowHandler[^\n]*\n\t[^\n]*flush_test\\.cc:[0-9]+ "
      "\\+0x[0-9a-f]+\n(.*\n)*");
  Check(std::regex_match(text, want), "report:\n" + text);
  // The pattern's tail accepts further lines, so an extra profile entry needs its own check.
  Check(text.find("flusher 1") == std::string::npos, "one profile line");
  Check(IsFlushing(), "flushing while the handler blocks");
  // The handler now returns past the deadline, after_each answers false, and B and A are skipped.
  release.Close();
  Check(done.WaitFor(5s), "run ends after release");
  Check(order == "C", "older handlers skipped: " + order);
  for (int i = 0; i < 100 && IsFlushing(); i++)
    std::this_thread::sleep_for(10ms);
  Check(!IsFlushing(), "not flushing after the run");
  Finish();
}

TEST_F(FlushTest, TimeoutWhileFirstHandlerBlocks) {
  EXPECT_EXIT(timeoutWhileFirstHandlerBlocksChild(),
              ::testing::ExitedWithCode(0), "");
}

void handlerReturningAfterDeadlineStopsTheRunChild() {
  OnFlush([] { order += "A"; });
  OnFlush([] {
    order += "B";
    std::this_thread::sleep_for(300ms);
  });
  OnFlush([] { order += "C"; });
  auto [done, err] = FlushWithTimeout(100ms);
  const std::string text = err.text();
  // At 100 ms C has returned and B still sleeps, so the index is 2: flusher 2 has a finished time,
  // flusher 1 is in progress and 1 remains.
  static const std::regex want(
      "kelvor\\.FlushWithTimeout: timed out, executing flush handlers "
      "exceeded 100ms \\(1 flushers remaining\\), profile:\n"
      "flusher 2 took [0-9.]+(ns|\xC2\xB5s|ms), source:\nthread (.*\n)+"
      "flusher 1 is taking [0-9.]+ms, source:\nthread (.*\n)+");
  Check(std::regex_match(text, want), "report:\n" + text);
  Check(done.WaitFor(5s), "run ends");
  Check(order == "CB", "A skipped: " + order);
  Finish();
}

TEST_F(FlushTest, HandlerReturningAfterDeadlineStopsTheRun) {
  EXPECT_EXIT(handlerReturningAfterDeadlineStopsTheRunChild(),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base::kelvor
