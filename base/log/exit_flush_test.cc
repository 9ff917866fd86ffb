#include "base/log/exit_flush.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "base/kelvor/flush.h"
#include "base/task/signal.h"

namespace base::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The exit flush happens once per process, so each case runs in a fresh
// child (death-test machinery). The child captures its own standard error,
// checks it and reports problems; status 0 means every check held.
class ExitFlushTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string problems;
void Check(bool ok, const std::string& what) {
  if (!ok) problems += "FAILED: " + what + "\n";
}

int saved_stderr = -1;
void captureStderr() {
  saved_stderr = dup(STDERR_FILENO);
  int fd = open("/tmp", O_TMPFILE | O_RDWR, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
}
std::string capturedStderr() {
  std::string out;
  lseek(STDERR_FILENO, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(STDERR_FILENO, buf, sizeof buf)) > 0) out.append(buf, n);
  dup2(saved_stderr, STDERR_FILENO);
  return out;
}

[[noreturn]] void Finish() {
  std::fputs(problems.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(problems.empty() ? 0 : 1);
}

const char kStack[] = "thread [0-9]+ \\[running\\]:\n([^\n]+\n\t[^\n]+\n)*";

void secondExitWaitsForTheFirstChild() {
  // The wait is long beside the flush, so that a loaded machine cannot make
  // a second exit that waited out its whole limit look like one that ended
  // with the flush.
  internal::exitWaits() = {10000ms, 50ms};
  kelvor::OnFlush([] { std::this_thread::sleep_for(300ms); });
  captureStderr();
  std::thread first(flushKelvorExitFunction);
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  flushKelvorExitFunction();  // the second exit
  const auto took = Clock::now() - start;
  first.join();
  const std::string err = capturedStderr();
  Check(took >= 250ms && took < 8000ms,
        "second exit waited for the flush, then lingered");
  const std::regex want(
      std::string("Waiting 10s on a previous flush to finish, caller:\n") +
      kStack +
      "\nDone waiting for flushing to finish in another call, waiting another "
      "50ms to allow the first call to execute crash reporting \\(vigil\\) and "
      "exit with the original exit code\n");
  Check(std::regex_match(err, want), "stderr:\n" + err);
  Finish();
}

TEST_F(ExitFlushTest, SecondExitWaitsForTheFirst) {
  EXPECT_EXIT(secondExitWaitsForTheFirstChild(), ::testing::ExitedWithCode(0),
              "");
}

void secondExitGivesUpChild() {
  internal::exitWaits() = {200ms, 50ms};
  Signal release;
  kelvor::OnFlush([release] { release.Wait(); });
  captureStderr();
  std::thread first(flushKelvorExitFunction);
  while (!kelvor::IsFlushing()) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  flushKelvorExitFunction();
  const auto took = Clock::now() - start;
  // The fatal path never waits for a running flush.
  const auto start2 = Clock::now();
  flushAtExit();
  // Bounds far above the waits: they tell a wait that ended from one that
  // never would, not how fast the machine is.
  Check(Clock::now() - start2 < 5000ms, "flushAtExit returned at once");
  release.Close();
  first.join();
  const std::string err = capturedStderr();
  Check(took >= 200ms && took < 5000ms, "gave up after the wait");
  const std::regex want(
      std::string("Waiting 200ms on a previous flush to finish, caller:\n") +
      kStack +
      "\nGave up waiting for previous flush to finish, crash information may "
      "be "
      "lacking, please report at [^\n]+\n");
  Check(std::regex_match(err, want), "stderr:\n" + err);
  Finish();
}

TEST_F(ExitFlushTest, SecondExitGivesUpAfterItsWait) {
  EXPECT_EXIT(secondExitGivesUpChild(), ::testing::ExitedWithCode(0), "");
}

void flushRunsOnceChild() {
  int runs = 0;
  kelvor::OnFlush([&runs] { runs++; });
  captureStderr();
  flushAtExit();  // the fatal path flushes when nobody else has
  flushAtExit();  // and only once
  const std::string err = capturedStderr();
  Check(runs == 1, "handler ran " + std::to_string(runs) + " times");
  Check(err.empty(), "quiet flush, got: " + err);
  Finish();
}

TEST_F(ExitFlushTest, FatalPathFlushesOnce) {
  EXPECT_EXIT(flushRunsOnceChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base::log
