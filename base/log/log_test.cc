/*
 * Tests the logging front end, the standard-error sink, severity parsing and the start-up defaults
 * inside one process. Front-end lines are captured by a recording sink that stays registered once
 * a test has asked for it, so tests that use it clear it first. The standard-error sink is instead
 * built on the write end of a pipe, and the exact bytes are read back from the other end. The
 * defaults test looks at state that start-up set before main, so it relies on an environment
 * without KELVOR settings.
 */
#include "base/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log/internal.h"

namespace base::log {
namespace {

// Returns only at end of file, so the caller must close the write end first or this blocks.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

class RecordingSink : public logsink::Text {
 public:
  logsink::EmitResult Emit(const logsink::Meta& m,
                           std::string_view line) override {
    // The line is a view into a buffer that the formatter reuses after the call, so it has to be
    // copied. Entries with the same index in lines and files belong to one record.
    lines.emplace_back(line);
    files.push_back(m.File);
    return {static_cast<int>(line.size()), Error()};
  }
  bool Enabled(const logsink::Meta&) override { return true; }
  std::vector<std::string> lines, files;
};

RecordingSink& Recorder() {
  // Registered once and never freed, because the sink list keeps the bare pointer and has no way
  // to remove it.
  static RecordingSink* s = [] {
    auto* r = new RecordingSink;
    logsink::AppendTextSink(r);
    return r;
  }();
  return *s;
}

TEST(FrontEndTest, CallSiteAndSeverity) {
  RecordingSink& r = Recorder();
  r.lines.clear();
  r.files.clear();
  // The expected numbers depend on layout: Warningf must stay on the line right after this one and
  // Errorf on the line after that.
  const int line = __LINE__ + 1;
  Warningf("webm encoder: failed to activate target: %v", Error::New("boom"));
  Errorf("webm recorder: %d frames", 3);
  Warningf(FormatLoc("nowhere", nullptr, 0));
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0][0], 'W');
  EXPECT_NE(
      r.lines[0].find(" log_test.cc:" + std::to_string(line) +
                      "] webm encoder: failed to activate target: boom\n"),
      std::string::npos)
      << r.lines[0];
  // The record keeps the full path, while the printed header shows only its last element.
  EXPECT_EQ(r.files[0], __FILE__);
  EXPECT_EQ(r.lines[1][0], 'E');
  EXPECT_NE(r.lines[1].find(" log_test.cc:" + std::to_string(line + 1) +
                            "] webm recorder: 3 frames\n"),
            std::string::npos);
  EXPECT_NE(r.lines[2].find(" ???:1] nowhere\n"), std::string::npos)
      << r.lines[2];
  EXPECT_EQ(r.files[2], "???");
}

TEST(StderrSinkTest, PrefixAndCount) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  internal::stderrSink sink(fds[1]);
  logsink::EmitResult r = sink.Emit(logsink::Meta{}, "W1220 line\n");
  EXPECT_FALSE(r.err);
  // The count covers both writes: 11 bytes for "W1220 line\n" and 35 for the prefix with its
  // trailing space.
  EXPECT_EQ(r.n, 11 + 35);
  close(fds[1]);
  char buf[128];
  ssize_t n = read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n),
            "ERROR: logging before kelvor.Init: W1220 line\n");
  close(fds[0]);
}

TEST(StderrSinkTest, WriteErrorIsReported) {
  // Without this, writing to a pipe that has no reader would kill the test process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  internal::stderrSink sink(fds[1]);
  logsink::EmitResult r = sink.Emit(logsink::Meta{}, "line\n");
  EXPECT_EQ(r.err.text(), "write /dev/stderr: broken pipe");
  EXPECT_EQ(r.n, 0);
  close(fds[1]);
}

// The bytes a terminal gets: the status line is rewritten in place, padded
// over a longer one, blanked before a log line, and ended with a newline
// only while it is on screen.
TEST(StderrSinkTest, StatusLineGivesWayToLogLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  internal::stderrSink sink(fds[1]);
  sink.EndStatus();  // none shown: nothing
  sink.ShowStatus("frames 10");
  sink.ShowStatus("frames 200");
  // The widest status so far was 10 characters, so these 4 are followed by 6 blanks. The width
  // stays at 10, and the log line below blanks all 10.
  sink.ShowStatus("fr 3");
  sink.Emit(logsink::Meta{}, "W line\n");
  sink.EndStatus();  // cleared by the line: nothing
  sink.ShowStatus("frames 300");
  sink.EndStatus();
  close(fds[1]);
  const std::string got = readAll(fds[0]);
  close(fds[0]);
  EXPECT_EQ(got,
            "\rframes 10"
            "\rframes 200"
            "\rfr 3      "
            "\r          \r"
            "ERROR: logging before kelvor.Init: W line\n"
            "\rframes 300"
            "\n");
}

TEST(SeverityFlagTest, Set) {
  std::atomic<int32_t> cell{2};
  internal::SeverityFlag f(&cell);
  struct Case {
    const char* in;
    int32_t want;
    const char* err;
  } cases[] = {
      {"warning", 1, ""},
      {"Fatal", 3, ""},
      {"0", 0, ""},
      {"3", 3, ""},
      {"+1", 1, ""},
      {"7", -1, "Severity 7 out of range (min 0, max 3)."},
      {"-1", -1, "Severity -1 out of range (min 0, max 3)."},
      {"warn", -1, "strconv.Atoi: parsing \"warn\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // Starts each case from a known value. A want of -1 marks input that must be refused, after
    // which the cell must still hold 2.
    cell = 2;
    Error err = f.Set(c.in);
    EXPECT_EQ(err.text(), c.err) << c.in;
    EXPECT_EQ(cell.load(), c.want < 0 ? 2 : c.want) << c.in;
  }
}

TEST(StartupTest, DefaultsWithNoEnvironment) {
  EXPECT_EQ(internal::settings().maxLogMB.load(), 200u);
  EXPECT_EQ(internal::settings().stderrthreshold.load(), 2);
  EXPECT_FALSE(internal::settings().logtostderr.load());
  auto sinks = logsink::textSinks();
  // Other tests may have added the recording sink by now, so only the first two positions are
  // fixed.
  ASSERT_GE(sinks.size(), 2u);
  EXPECT_EQ(sinks[0], &internal::stderrSinkInstance());
  EXPECT_EQ(sinks[1], &internal::fileSinkInstance());
}

}  // namespace
}  // namespace base::log
