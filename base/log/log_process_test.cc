// Runs the test program with an environment and checks how it ends and
// what it writes to standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;  // exit status, or -signal
  std::string err;
  std::chrono::steady_clock::duration took;
};

std::string stripStacks(const std::string& text);

// The child's standard error goes into a pipe and is read until end of file. The child gets
// exactly env plus PATH and inherits nothing from the test's own environment, so settings in the
// caller's shell cannot change a result. Standard output is not redirected.
Outcome runProg(const std::string& mode, std::vector<std::string> env) {
  const auto start = std::chrono::steady_clock::now();
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they were added, so the write end is copied onto standard error
  // before the original descriptor is closed.
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::string prog = LOG_TESTPROG;
  std::vector<char*> argv = {prog.data(), const_cast<char*>(mode.c_str()),
                             nullptr};
  // This has to come before the pointers are collected below: growing the vector may move the
  // strings, and the short ones hold their characters inside the object.
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(
      posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()),
      0);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds its own copy of the write end, read never reports end of file and the
  // loop below would hang.
  close(fds[1]);
  Outcome o;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) o.err.append(buf, n);
  close(fds[0]);
  int ws;
  // Reaped only after the pipe is drained. Waiting first could deadlock, with the child blocked on
  // a full pipe and the parent blocked here.
  waitpid(pid, &ws, 0);
  // A normal exit gives 0 to 255 and death by a signal gives the negated number, so an abort reads
  // as -SIGABRT and cannot be confused with an exit code.
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
  o.took = std::chrono::steady_clock::now() - start;
  o.err = stripStacks(o.err);
  return o;
}

// Header of one line behind the standard-error prefix.
const std::string kLine =
    "ERROR: logging before kelvor\\.Init: ([IWEF])[0-9]{4} [0-9]{2}:[0-9]{2}:"
    "[0-9]{2}\\.[0-9]{6} +[0-9]+ ";

// Stack dumps are replaced by "<stack>\n" before matching: std::regex
// recurses per character and long dumps overflow the stack.
const std::string kStack = "<stack>\n";

// Copies text line by line and collapses each dump, a header line with its frames, into one
// marker. For example "thread 7 [running]:\nf()\n\ta.cc:3\n\nrest" becomes "<stack>\n\nrest". The
// blank line after a dump is kept, which is why the patterns below often have a newline after
// kStack.
std::string stripStacks(const std::string& text) {
  static const std::regex header("thread [0-9]+ \\[running\\]:");
  std::string out;
  size_t pos = 0;
  // Gives the offset just past the next newline, or the end of the text when the last line has
  // none, so the loops always move forward and stop.
  auto next_line = [&](size_t at) {
    size_t nl = text.find('\n', at);
    return nl == std::string::npos ? text.size() : nl + 1;
  };
  while (pos < text.size()) {
    size_t end = next_line(pos);
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!std::regex_match(line, header)) {
      out += text.substr(pos, end - pos);
      pos = end;
      continue;
    }
    out += "<stack>\n";
    pos = end;
    // Frames: a function line followed by a tab-indented location line.
    while (pos < text.size() && text[pos] != '\n') {
      size_t loc = next_line(pos);
      // A line without a tab-indented line after it is not a frame. It ends the dump and is left
      // for the outer loop to copy or to test as a new header.
      if (loc >= text.size() || text[loc] != '\t') break;
      pos = next_line(loc);
    }
  }
  return out;
}

TEST(LogProcessTest, NothingSetPrintsNothing) {
  Outcome o = runProg("none", {});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
}

TEST(LogProcessTest, WellFormedSettingsAreAccepted) {
  // Mode "none" returns from main at once, so a non-zero status or any output here comes from
  // start-up parsing the setting. An empty value and a directory that does not exist must both
  // pass.
  for (const char* env :
       {"KELVOR_STDERRTHRESHOLD=warning", "KELVOR_STDERRTHRESHOLD=WARNING",
        "KELVOR_STDERRTHRESHOLD=1", "KELVOR_STDERRTHRESHOLD=3",
        "KELVOR_LOGTOSTDERR=True", "KELVOR_ALSOLOGTOSTDERR=0",
        "KELVOR_MAX_LOG_MB=0x10", "KELVOR_MAX_LOG_MB=1_000",
        "KELVOR_MAX_LOG_MB=", "KELVOR_LOG_DIR=/nonexistent"}) {
    Outcome o = runProg("none", {env});
    EXPECT_EQ(o.status, 0) << env;
    EXPECT_EQ(o.err, "") << env;
  }
}

// Start-up exits before main, so the lines that mode "warn" would log must not appear; matching
// the whole output checks that too. The range errors end in a period and the message adds another,
// hence two periods after "max 3)".
TEST(LogProcessTest, BadThresholdExitsWithOneFatalLine) {
  struct Case {
    const char* value;
    std::string error;
  } cases[] = {
      {"7", "Severity 7 out of range \\(min 0, max 3\\)\\."},
      {"256", "Severity 256 out of range \\(min 0, max 3\\)\\."},
      {"-1", "Severity -1 out of range \\(min 0, max 3\\)\\."},
      {"warn", "strconv\\.Atoi: parsing \"warn\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Outcome o =
        runProg("warn", {std::string("KELVOR_STDERRTHRESHOLD=") + c.value});
    EXPECT_EQ(o.status, 1) << c.value;
    const std::regex want(
        kLine +
        "startup\\.cc:[0-9]+\\] Invalid KELVOR_STDERRTHRESHOLD value \"" +
        c.value + "\": " + c.error + "\\.\n");
    EXPECT_TRUE(std::regex_match(o.err, want)) << o.err;
  }
}

TEST(LogProcessTest, MalformedValuesStopStartUp) {
  struct Case {
    const char* env;
    std::string message;
  } cases[] = {
      {"KELVOR_MAX_LOG_MB=12MB",
       "log: error parsing KELVOR_MAX_LOG_MB=\"12MB\": strconv.ParseUint: "
       "parsing \"12MB\": invalid syntax"},
      {"KELVOR_LOGTOSTDERR=yes",
       "log: error parsing KELVOR_LOGTOSTDERR=\"yes\": strconv.ParseBool: "
       "parsing \"yes\": invalid syntax"},
      {"KELVOR_ALSOLOGTOSTDERR=tRuE",
       "log: error parsing KELVOR_ALSOLOGTOSTDERR=\"tRuE\": strconv.ParseBool: "
       "parsing \"tRuE\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Outcome o = runProg("warn", {c.env});
    EXPECT_EQ(o.status, 2) << c.env;
    // These messages are compared as plain text, so nothing in them is escaped. Only the start of
    // the output is checked, up to and including the first stack.
    const std::string head = "panic: " + c.message + "\n\n<stack>\n";
    EXPECT_EQ(o.err.substr(0, head.size()), head) << o.err;
  }
}

// Both lines must reach standard error although the threshold is FATAL, because KELVOR_LOGTOSTDERR
// is set.
TEST(LogProcessTest, WarningAndErrorLines) {
  Outcome o =
      runProg("warn", {"KELVOR_STDERRTHRESHOLD=FATAL", "KELVOR_LOGTOSTDERR=1"});
  EXPECT_EQ(o.status, 0);
  const std::regex want(
      kLine +
      "log_testprog\\.cc:[0-9]+\\] webm encoder: failed to activate target: "
      "boom\n" +
      kLine +
      "log_testprog\\.cc:[0-9]+\\] webm recorder: \"stop\" took 1\\.5s\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.err, m, want)) << o.err;
  // kLine holds one capture group, the severity letter, and is used twice in the pattern, so
  // groups 1 and 2 belong to the first and second line.
  EXPECT_EQ(m[1], "W");
  EXPECT_EQ(m[2], "E");
}

TEST(LogProcessTest, ExitfEndsWithStatusOne) {
  Outcome o = runProg("exitf", {});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(std::regex_match(
      o.err,
      std::regex(kLine +
                 "log_testprog\\.cc:[0-9]+\\] giving up after 3 tries\n")))
      << o.err;
}

// The program closes descriptor 2 before logging, so the first write fails. The process must die
// of SIGABRT instead of reaching the return 0 in main, and nothing can arrive in the pipe.
TEST(LogProcessTest, ClosedStderrAbortsOnFirstLine) {
  Outcome o = runProg("closed-stderr", {});
  EXPECT_EQ(o.status, -SIGABRT);
  EXPECT_EQ(o.err, "");
}

// The order of the output matters: the exit function reports itself with a stack first, and the
// panic text with the stack of the failure follows.
TEST(LogProcessTest, UncaughtExceptionRunsExitFunctionThenFails) {
  Outcome o = runProg("throw-in-thread", {});
  EXPECT_EQ(o.status, 2);
  const std::regex want(
      "kelvor: running the exit function after an unrecovered failure on "
      "thread [0-9]+:\n" +
      kStack + "\npanic: uncaught exception: worker lost its way\n\n" + kStack +
      "\n");
  EXPECT_TRUE(std::regex_match(o.err, want)) << o.err;
}

// The exit flush gives up on a handler after 10 s, reports it, and the
// process still ends.
TEST(LogProcessTest, BlockingHandlerDelaysExitByTenSeconds) {
  // The handler sleeps for 60 s, far beyond the limit. Two flushers finish, and their times may
  // carry any unit; the one still running must be reported in seconds. The time-out does not
  // change the exit status of 0.
  Outcome o = runProg("slow-flush", {});
  EXPECT_EQ(o.status, 0);
  const std::regex want(
      "kelvor\\.FlushWithTimeout: timed out, executing flush handlers exceeded "
      "10s \\(1 flushers "
      "remaining\\), profile:\n"
      "flusher 3 took [0-9.]+[^,]*, source:\n" +
      kStack +
      "\n"
      "flusher 2 took [0-9.]+[^,]*, source:\n" +
      kStack +
      "\n"
      "flusher 1 is taking [0-9.]+s, source:\n" +
      kStack + "\n\n");
  EXPECT_TRUE(std::regex_match(o.err, want)) << o.err;
}

// A sink fails and SIGABRT is blocked: the fatal line, the "abortProcess
// returned" line, a stack dump, then exit 2 runs the exit function again,
// which finds the flush done and lingers 15 s.
TEST(LogProcessTest, AbortThatDoesNotTakeEffectExitsTwo) {
  Outcome o = runProg("abort-blocked", {});
  EXPECT_EQ(o.status, 2);
  // The linger alone lasts 15 s; one second of slack keeps the check from failing on timing.
  EXPECT_GE(o.took, std::chrono::seconds(14));
  const std::regex want(
      kLine + "log_testprog\\.cc:[0-9]+\\] first line\n" + kLine +
      "log\\.cc:[0-9]+\\] log: exiting because of error writing previous log "
      "to sinks: "
      "failing sink: disk on fire\n\n" +
      kStack + "\n" + kLine +
      "log\\.cc:[0-9]+\\] abortProcess returned unexpectedly: log: killed "
      "current thread "
      "with SIGABRT, but still running\n" +
      kStack +
      "\n1 thread with this stack; [0-9]+ of [0-9]+ threads not shown\n"
      "Waiting 15s on a previous flush to finish, caller:\n" +
      kStack +
      "\n"
      "Done waiting for flushing to finish in another call, waiting another "
      "15s to allow the "
      "first call to execute crash reporting \\(vigil\\) and exit with the "
      "original exit code\n");
  EXPECT_TRUE(std::regex_match(o.err, want)) << o.err;
}

}  // namespace
