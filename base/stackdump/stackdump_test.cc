/*
 * Checks that captured stacks begin at the right frame and have the documented text layout. Small
 * helper functions call the capture functions at known depths, and firstFunction then picks out
 * the innermost name to compare. Pruning is tested on hand-written dumps, so those cases need no
 * real stack.
 */
#include "base/stackdump/stackdump.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace base::stackdump {
namespace {

// The line after the header: the innermost frame's function.
std::string firstFunction(const std::string& text) {
  size_t a = text.find('\n') + 1;
  return text.substr(a, text.find('\n', a) - a);
}

// Must stay out of line: inlined, it would have no frame of its own, and the first entry would
// belong to the test body.
__attribute__((noinline)) ArgStack captureInHere() {
  ArgStack s = CallerWithArgs(0);
  asm volatile("");  // keeps the call from becoming a tail call
  return s;
}

// Skip 1 passes over this function, so the text should begin at whoever called it.
__attribute__((noinline)) std::string textOfCaller() {
  std::string t = CallerText(1);
  asm volatile("");
  return t;
}

__attribute__((noinline)) std::string callsTextOfCaller() {
  std::string t = textOfCaller();
  asm volatile("");
  return t;
}

TEST(StackdumpTest, CallerWithArgsStartsAtCaller) {
  ArgStack s = captureInHere();
  EXPECT_EQ(
      s.Text.rfind("thread " + std::to_string(ThreadID()) + " [running]:\n", 0),
      0u)
      << s.Text;
  EXPECT_NE(firstFunction(s.Text).find("captureInHere"), std::string::npos)
      << s.Text;
  ASSERT_FALSE(s.PC.empty());
  const auto f = reinterpret_cast<uintptr_t>(&captureInHere);
  // The counter is a return address, so it lies past the function's first byte. The upper bound
  // assumes that this small function takes less than 4096 bytes.
  EXPECT_GT(s.PC[0], f);
  EXPECT_LT(s.PC[0], f + 4096);
  EXPECT_EQ(s.String(), s.Text);
  // Two lines per frame: function, then tab, file:line and offset.
  size_t second = s.Text.find('\n', s.Text.find('\n') + 1) + 1;
  EXPECT_EQ(s.Text[second], '\t');
  EXPECT_NE(s.Text.find("stackdump_test.cc:"), std::string::npos) << s.Text;
  EXPECT_NE(s.Text.find(" +0x"), std::string::npos);
}

TEST(StackdumpTest, SkipDropsFrames) {
  // Three frames go here: platformStack, CallerText and textOfCaller, that is skip 1, plus one
  // extra, plus one.
  std::string t = callsTextOfCaller();
  EXPECT_NE(firstFunction(t).find("callsTextOfCaller"), std::string::npos) << t;
}

TEST(StackdumpTest, CapturesOtherThreads) {
  std::string t;
  int64_t tid = 0;
  std::thread th([&] {
    t = CallerText(0);
    tid = ThreadID();
  });
  // The thread writes t and tid, so they may be read only after the join.
  th.join();
  EXPECT_NE(tid, ThreadID());
  EXPECT_EQ(t.rfind("thread " + std::to_string(tid) + " [running]:\n", 0), 0u)
      << t;
}

TEST(StackdumpTest, ProbeFindsTheCaptureFrame) {
  // The probe searches the dump for the capture function's name, so this also needs symbol names
  // to resolve.
  EXPECT_EQ(internal::extraFrames(), 1);
}

TEST(PruneFramesTest, Cases) {
  const std::string dump =
      "thread 1 [running]:\n"
      "a()\n\tx.cc:1 +0x1\n"
      "b()\n\tx.cc:2 +0x2\n"
      "c()\n\tx.cc:3 +0x3\n";
  struct Case {
    int n;
    std::string text, want;
  } cases[] = {
      {0, dump, dump},
      {1, dump,
       "thread 1 [running]:\nb()\n\tx.cc:2 +0x2\nc()\n\tx.cc:3 +0x3\n"},
      {3, dump, "thread 1 [running]:\n"},
      {10, dump, "thread 1 [running]:\n"},
      {5, "no newline at all", "no newline at all"},
      // A dump ends at an empty line; what follows it stays.
      {5, "thread 1 [running]:\na()\n\tx.cc:1 +0x1\n\nthread 2 [running]:\n",
       "thread 1 [running]:\n\nthread 2 [running]:\n"},
  };
  // Each frame is two lines, so n = 1 removes two; a count past the end stops with just the header
  // left.
  for (const auto& c : cases)
    EXPECT_EQ(pruneFrames(c.n, c.text), c.want) << c.n;
}

TEST(StackdumpTest, FormatStackRendersCounters) {
  // The counters come from this thread, yet the header must show 42, the number passed in.
  ArgStack s = captureInHere();
  std::string t = FormatStack(42, s.PC);
  EXPECT_EQ(t.rfind("thread 42 [running]:\n", 0), 0u);
  EXPECT_NE(firstFunction(t).find("captureInHere"), std::string::npos) << t;
}

}  // namespace
}  // namespace base::stackdump
