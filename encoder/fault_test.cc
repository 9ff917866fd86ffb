// Faults around the built oxl-encoder as a process: its browser dies, it is
// interrupted, its output closes early, its input is unreadable or malformed,
// a frame is too large to send, its browser settings are wrong, several
// runs share one temporary directory, and another user's runs left their
// profiles in it. Every case checks the exit status,
// what standard output holds, that no browser process of the run is left and
// that the run ended at all (a generous limit catches hangs).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoder/testing/e2e_support.h"
#include "encoder/testing/png_fixtures.h"
#include "encoder/testing/pool_support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using encoder::fixtures::MakePNG;
using encoder::fixtures::OversizedPNG;
using encoder::fixtures::RandomBytes;

// Killed helpers take a moment to go.
bool NoBrowserLeft(const std::string& tmpdir) {
  return e2e::NoBrowserLeft(tmpdir, 10s);
}

// --- Media -------------------------------------------------------------

// The first `n` (at most 150) frames of a 320x240 test pattern at 30 fps,
// made once per run.
std::vector<std::string> Frames(size_t n) {
  static const std::vector<std::string> all =
      MakePNGs("testsrc2=s=320x240:r=30", 150, 120s);
  EXPECT_GE(all.size(), n);
  return {all.begin(),
          all.begin() + static_cast<ptrdiff_t>(std::min(n, all.size()))};
}

struct Probe {
  std::string codec;
  int frames = 0;
};

// What ffprobe makes of a (possibly cut short) WebM file.
Probe probeWebM(const std::string& file) {
  RunResult r =
      RunProcess({"/usr/bin/ffprobe", "-v", "error", "-count_frames",
                  "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,nb_read_frames", "-of", "csv=p=0", file},
                 {}, {}, 0ms, 120s);
  Probe p;
  const size_t comma = r.out.find(',');
  if (comma == std::string::npos) return p;
  p.codec = r.out.substr(0, comma);
  p.frames = std::atoi(r.out.c_str() + comma + 1);
  return p;
}

// --- The fixture -------------------------------------------------------

class EncoderFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // writes to an ended encoder must fail
  }
  void SetUp() override {
    ASSERT_EQ(::access(EncoderPath().c_str(), X_OK), 0)
        << EncoderPath() << " is not built";
  }

  // An encoder with its own TMPDIR and a launched browser unless `extra`
  // says otherwise.
  std::unique_ptr<Child> Start(const Env& extra = {}, SpawnOptions o = {}) {
    o.env = {{"VANTOR_PATH", "/usr/bin/chromium"},
             {"TMPDIR", tmp_.path()},
             {"OXL_BROWSER_WS_URL", ""}};
    for (const auto& [k, v] : extra) o.env[k] = v;
    return std::make_unique<Child>(std::vector<std::string>{EncoderPath()}, o);
  }

  RunResult Encode(const std::vector<std::string>& images,
                   std::chrono::milliseconds pace, std::chrono::seconds limit,
                   const Env& extra = {}) {
    auto c = Start(extra);
    c->Feed(images, pace);
    return c->Wait(limit);
  }

  std::string Save(const std::string& webm,
                   const std::string& name = "out.webm") {
    return WriteFile(work_.path() + "/" + name, webm);
  }

  // Waits until the encoder has written some video, so that it is mid-stream.
  // An encoder that ends first is reported with its status and log at once.
  static void WaitForOutput(Child& c) {
    auto ended = [&] {
      std::optional<ProcStat> st = StatOf(c.pid());
      return !st || st->state == 'Z';
    };
    WaitFor([&] { return c.OutBytes() > 0 || ended(); }, 30s);
    if (c.OutBytes() > 0) return;
    const bool gone = ended();
    RunResult r = c.Wait(0ms);
    FAIL() << (gone ? "the encoder ended before any output, status " +
                          std::to_string(r.status)
                    : std::string("no output within 30 s"))
           << "; its log:\n"
           << r.err;
  }

  TempDir tmp_{"oxl_fault"};        // the encoder's TMPDIR
  TempDir work_{"oxl_fault_work"};  // the test's own files
};

// Paced at 30 fps: the stream runs for a while, long enough to hit.
constexpr auto kPace = 33ms;

struct KilledCase {
  const char* name;
  Env env;
  bool attached;       // to a browser of the test's own, else launched
  const char* logged;  // what the run says of the end
};
void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.name; }

class EncoderBrowserKilled : public EncoderFault,
                             public ::testing::WithParamInterface<KilledCase> {
};

// The run ends at once, saying that the connection closed (a lone page's
// end was once taken for a quiet page, 30 s later), with what was written
// a finished file.
TEST_P(EncoderBrowserKilled, EndsTheRunWithAValidPrefix) {
  const KilledCase& c = GetParam();
  std::optional<IsolatedBrowser> own;
  Env env = c.env;
  if (c.attached) {
    own.emplace();
    ASSERT_TRUE(own->Started());
    env["OXL_BROWSER_WS_URL"] = own->Address();
  }
  auto enc = Start(env);
  enc->Feed(Frames(150), kPace);
  ASSERT_NO_FATAL_FAILURE(WaitForOutput(*enc));
  if (own) {
    own->Kill();
  } else {
    const pid_t browser = LaunchedBrowserPid(tmp_.path(), enc->pid());
    ASSERT_GT(browser, 0) << "no launched browser found";
    ASSERT_EQ(::kill(browser, SIGKILL), 0);
  }
  const auto killed = Clock::now();
  RunResult r = enc->Wait(60s);
  EXPECT_FALSE(r.hung);
  EXPECT_LT(Clock::now() - killed, 15s);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
  Probe p = probeWebM(Save(r.out));
  EXPECT_EQ(p.codec, "vp9");
  EXPECT_GT(p.frames, 0);
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Engines, EncoderBrowserKilled,
    ::testing::Values(
        KilledCase{"Recorder", {}, false, "webm recorder: "},
        KilledCase{"WebCodecs",
                   {{"OXL_FRAME_RATE", "30"}},
                   false,
                   "webm encoder: the connection closed: brp: connection is "
                   "closing: read: end of the pipe"},
        KilledCase{"WebCodecsAttached",
                   {{"OXL_FRAME_RATE", "30"}},
                   true,
                   "webm encoder: the connection closed: brp: connection is "
                   "closing: read: "}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The tab's renderer crashes or freezes ---------------------------------

std::string Profile(const std::string& tmpdir) {
  return tmpdir + "/" + kProfileName;
}

// Sends `signo` to the renderers of the browser with `profile_dir`; the
// pids it reached.
std::vector<pid_t> signalRenderers(const std::string& profile_dir, int signo) {
  std::vector<pid_t> hit;
  for (pid_t pid : RendererProcesses(profile_dir)) {
    if (::kill(pid, signo) == 0) hit.push_back(pid);
  }
  return hit;
}

struct TabFaultCase {
  const char* name;
  int signo;
  // From the signal to the end of the run, slack included: for a crash far
  // below the frame call's limit, for a frozen page that limit and the
  // teardown's four bounded steps.
  std::chrono::seconds bound;
  // Set: the exact-frame-rate mode, whose loop logs as the encoder.
  const char* frame_rate = "";
};
void PrintTo(const TabFaultCase& c, std::ostream* os) { *os << c.name; }

class EncoderTabFault : public EncoderFault,
                        public ::testing::WithParamInterface<TabFaultCase> {};

TEST_P(EncoderTabFault, EndsTheRunWithStatusOneAndAValidPrefix) {
  const TabFaultCase& c = GetParam();
  auto enc = Start({{"OXL_FRAME_RATE", c.frame_rate}});
  enc->Feed(Frames(150), kPace);
  ASSERT_NO_FATAL_FAILURE(WaitForOutput(*enc));
  const std::vector<pid_t> hit = signalRenderers(Profile(tmp_.path()), c.signo);
  ASSERT_FALSE(hit.empty()) << "no renderer found";
  const auto signalled = Clock::now();
  RunResult r = enc->Wait(c.bound + 60s);
  const auto took = Clock::now() - signalled;
  for (pid_t pid : hit) ::kill(pid, SIGCONT);  // a stopped one must go too
  EXPECT_FALSE(r.hung);
  EXPECT_LT(took, c.bound);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string logged = *c.frame_rate
                                 ? "webm encoder: the page is gone: "
                                 : "webm recorder: failed to send frame: ";
  EXPECT_NE(r.err.find(logged), std::string::npos) << r.err;
  Probe p = probeWebM(Save(r.out));
  std::printf(
      "[ observed ] %s: status %d, %lld ms after the signal, %d frames\n",
      c.name, r.status,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      p.frames);
  EXPECT_EQ(p.codec, "vp9");
  EXPECT_GT(p.frames, 0);
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Renderers, EncoderTabFault,
    ::testing::Values(TabFaultCase{"Killed", SIGKILL, 15s},
                      TabFaultCase{"Stopped", SIGSTOP, 75s},
                      TabFaultCase{"KilledInExactMode", SIGKILL, 15s, "30"}),
    [](const auto& info) { return std::string(info.param.name); });

// The tab the encoder connected to through `proxy` was closed by the
// encoder itself and is gone from `browser`. The browser drops a hidden tab
// with the connection that made it, so the tab being gone afterwards proves
// little on its own.
void ExpectTabClosedByTheEncoder(RecordingProxy& proxy, OwnBrowser& browser) {
  std::string target;
  for (const std::string& p : proxy.Paths()) {
    if (p.rfind("/devtools/page/", 0) == 0) target = p.substr(15);
  }
  ASSERT_FALSE(target.empty()) << "the encoder never connected to a tab";
  EXPECT_TRUE(proxy.Closed().count(target))
      << "the encoder did not close its tab " << target;
  nlohmann::json info =
      browser.Call("Target.getTargetInfo", {{"targetId", target}});
  EXPECT_TRUE(info.contains("error")) << "tab left open: " << info.dump();
}

TEST_F(EncoderFault, AttachedBrowserOutlivesACrashedTabWhichIsClosed) {
  OwnBrowser browser;
  ASSERT_TRUE(browser.Started());
  RecordingProxy proxy(browser.port());
  auto enc = Start(
      {{"OXL_BROWSER_WS_URL",
        "ws://127.0.0.1:" + std::to_string(proxy.port()) + browser.path()}});
  enc->Feed(Frames(150), kPace);
  ASSERT_NO_FATAL_FAILURE(WaitForOutput(*enc));
  ASSERT_FALSE(signalRenderers(browser.profile_dir(), SIGKILL).empty())
      << "no renderer found";
  RunResult r = enc->Wait(60s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("tab crashed"), std::string::npos) << r.err;
  EXPECT_TRUE(browser.Running());

  ExpectTabClosedByTheEncoder(proxy, browser);
}

struct SignalCase {
  const char* name;
  int signo;
  bool twice;  // a second signal ends the run at once
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class EncoderSignal : public EncoderFault,
                      public ::testing::WithParamInterface<SignalCase> {};

TEST_P(EncoderSignal, LaunchedBrowserDoesNotOutliveTheEncoder) {
  const SignalCase& c = GetParam();
  auto enc = Start();
  enc->Feed(Frames(150), kPace);
  ASSERT_NO_FATAL_FAILURE(WaitForOutput(*enc));
  ASSERT_GT(LaunchedBrowserPid(tmp_.path(), enc->pid()), 0);
  ::kill(enc->pid(), c.signo);
  if (c.twice) ::kill(enc->pid(), c.signo);
  RunResult r = enc->Wait(60s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 128 + c.signo) << r.err;
  if (!c.twice) {
    // The run tore down: the recorder was stopped, the video is whole.
    EXPECT_EQ(probeWebM(Save(r.out)).codec, "vp9");
  }
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EncoderSignal,
    ::testing::Values(SignalCase{"SIGTERM", SIGTERM, false},
                      SignalCase{"SIGINT", SIGINT, false},
                      SignalCase{"SIGTERMTwice", SIGTERM, true}),
    [](const auto& info) { return std::string(info.param.name); });

// One signal only: a second one ends the run at once and may leave the tab.
class EncoderAttachedSignal : public EncoderSignal {};

TEST_P(EncoderAttachedSignal, AttachedBrowserKeepsRunningWithoutTheHiddenTab) {
  const SignalCase& c = GetParam();
  OwnBrowser browser;
  ASSERT_TRUE(browser.Started());
  RecordingProxy proxy(browser.port());
  auto enc = Start(
      {{"OXL_BROWSER_WS_URL",
        "ws://127.0.0.1:" + std::to_string(proxy.port()) + browser.path()}});
  enc->Feed(Frames(150), kPace);
  ASSERT_NO_FATAL_FAILURE(WaitForOutput(*enc));
  ::kill(enc->pid(), c.signo);
  RunResult r = enc->Wait(60s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 128 + c.signo) << r.err;
  EXPECT_TRUE(browser.Running());
  EXPECT_TRUE(BrowserProcesses(tmp_.path()).empty());

  ExpectTabClosedByTheEncoder(proxy, browser);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EncoderAttachedSignal,
    ::testing::Values(SignalCase{"SIGTERM", SIGTERM, false},
                      SignalCase{"SIGINT", SIGINT, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A silent server keeps the dial waiting; the interrupt must still end the
// run, which has no browser to tear down yet.
TEST_F(EncoderFault, InterruptDuringSetUpEndsTheRun) {
  Listener silent([](int fd) {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  auto enc = Start({{"OXL_BROWSER_WS_URL",
                     "ws://127.0.0.1:" + std::to_string(silent.port()) +
                         "/devtools/browser/x"}});
  enc->Feed(Frames(10), 0ms);
  std::this_thread::sleep_for(1s);
  ::kill(enc->pid(), SIGTERM);
  RunResult r = enc->Wait(15s);
  if (r.hung) {
    FAIL() << "a SIGTERM while dialling did not end the run: the interrupt "
              "must cancel the root context as soon as it is made "
              "(encoder/run.cc Run()), and the set-up failure paths must "
              "return kInterrupted once the interrupt is closed";
  }
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, "");
}

TEST_F(EncoderFault, OutputClosedEarlyStillEndsTheRunWell) {
  SpawnOptions o;
  o.out_limit = 1000;
  auto enc = Start({}, o);
  enc->Feed(Frames(90), kPace);
  RunResult r = enc->Wait(60s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(r.out.substr(0, 4), "\x1a\x45\xdf\xa3");  // EBML header
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

// --- Standard streams as a parent may hand them over ----------------------

struct StreamCase {
  const char* name;
  SpawnOptions options;
  std::chrono::milliseconds pace;  // between images written to stdin
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class EncoderStream : public EncoderFault,
                      public ::testing::WithParamInterface<StreamCase> {};

// A non-blocking descriptor that is full or empty for a moment is waited
// for: every frame arrives.
TEST_P(EncoderStream, NonBlockingStreamsLoseNothing) {
  const StreamCase& c = GetParam();
  constexpr size_t kFrames = 60;
  auto enc = Start({}, c.options);
  enc->Feed(Frames(kFrames), c.pace);
  RunResult r = enc->Wait(120s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.err;
  Probe p = probeWebM(Save(r.out));
  std::printf("[ observed ] %s: status %d, %zu bytes, %d frames, %lld ms\n",
              c.name, r.status, r.out.size(), p.frames,
              static_cast<long long>(r.elapsed.count()));
  EXPECT_EQ(p.codec, "vp9");
  EXPECT_EQ(p.frames, static_cast<int>(kFrames));
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

SpawnOptions slowNonBlockingStdout() {
  SpawnOptions o;
  o.out_nonblocking = true;
  o.out_step = 4096;
  o.out_pace = 20ms;
  return o;
}
SpawnOptions nonBlockingStdin() {
  SpawnOptions o;
  o.in_nonblocking = true;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, EncoderStream,
    ::testing::Values(
        StreamCase{"SlowNonBlockingStdout", slowNonBlockingStdout(), kPace},
        StreamCase{"NonBlockingStdinFedSlowly", nonBlockingStdin(), 50ms}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader that falls behind is waited for, as a blocking write waits,
// however long it takes: in both engines every frame is in the video. The
// pause outlasts the wait for the final chunk, which counts only the
// browser's time.
struct ReaderCase {
  const char* name;
  const char* frame_rate;  // set: the WebCodecs engine
  std::chrono::milliseconds delay;
  std::chrono::milliseconds pace;  // between reads of 16 KiB; 0: all at once
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class EncoderSlowReader : public EncoderFault,
                          public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(EncoderSlowReader, LosesNothing) {
  const ReaderCase& c = GetParam();
  constexpr size_t kFrames = 150;
  SpawnOptions o;
  o.out_delay = c.delay;
  o.out_step = 16384;
  o.out_pace = c.pace;
  // Larger frames, so that the output outgrows what the WebCodecs engine
  // lets wait before it holds its page back.
  static const std::vector<std::string> frames =
      MakePNGs("testsrc2=s=640x480:r=30", kFrames, 120s);
  ASSERT_EQ(frames.size(), kFrames);
  auto enc =
      Start({{"OXL_FRAME_RATE", c.frame_rate}, {"OXL_BITRATE", "20M"}}, o);
  enc->Feed(frames, 0ms);
  RunResult r = enc->Wait(180s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("timeout"), std::string::npos) << r.err;
  Probe p = probeWebM(Save(r.out));
  std::printf("[ observed ] %s: status %d, %zu bytes, %d frames, %lld ms\n",
              c.name, r.status, r.out.size(), p.frames,
              static_cast<long long>(r.elapsed.count()));
  EXPECT_EQ(p.frames, static_cast<int>(kFrames));
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, EncoderSlowReader,
    ::testing::Values(ReaderCase{"RecorderPaused", "", 20s, 0ms},
                      ReaderCase{"WebCodecsPaused", "30", 20s, 0ms},
                      ReaderCase{"RecorderTrickle", "", 0ms, 40ms},
                      ReaderCase{"WebCodecsTrickle", "30", 0ms, 40ms}),
    [](const auto& info) { return std::string(info.param.name); });

// A full disk loses the video: unlike a reader that went away, that is a
// failure, and it is said.
TEST_F(EncoderFault, FailedWriteOtherThanAClosedReaderIsReported) {
  SpawnOptions o;
  o.out_path = "/dev/full";
  auto enc = Start({}, o);
  enc->Feed(Frames(30), kPace);
  RunResult r = enc->Wait(60s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("webm encoder: write output: No space left on device"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

// --- Unreadable and malformed input --------------------------------------

struct StdinCase {
  const char* name;
  Stdin in;
  const char* path;
};
void PrintTo(const StdinCase& c, std::ostream* os) { *os << c.name; }

class EncoderStdin : public EncoderFault,
                     public ::testing::WithParamInterface<StdinCase> {};

TEST_P(EncoderStdin, UnreadableInputIsTheEndOfInput) {
  SpawnOptions o;
  o.in = GetParam().in;
  o.in_path = GetParam().path;
  auto enc = Start({}, o);
  RunResult r = enc->Wait(15s);
  if (r.hung && GetParam().in == Stdin::kClosed) {
    FAIL() << "with standard input closed the run never ended: a descriptor "
              "opened later (the signal pipe) takes descriptor 0 and the "
              "splitter reads it for ever; encoder/main.cc Main() must hold "
              "every closed standard descriptor on /dev/null first";
  }
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Stdin, EncoderStdin,
    ::testing::Values(StdinCase{"Closed", Stdin::kClosed, ""},
                      StdinCase{"Directory", Stdin::kFile, "/"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string firstFrame() { return Frames(1)[0]; }

enum class Output { kEmpty, kVideo, kAny };

struct MalformedCase {
  const char* name;
  std::function<std::string()> bad;
  bool between_frames;  // the piece sits between two runs of 30 frames
  Output output;
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class EncoderMalformed : public EncoderFault,
                         public ::testing::WithParamInterface<MalformedCase> {};

// None of these may crash or hang the run; the status and the output are
// what the behaviour gives, and are printed for the record.
TEST_P(EncoderMalformed, EndsBoundedWithTheBrowserGone) {
  const MalformedCase& c = GetParam();
  std::vector<std::string> input;
  if (c.between_frames) input = Frames(30);
  input.push_back(c.bad());
  if (c.between_frames) {
    auto more = Frames(30);
    input.insert(input.end(), more.begin(), more.end());
  }
  RunResult r = Encode(input, kPace, 60s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.err;
  Probe p = probeWebM(Save(r.out));
  std::printf(
      "[ observed ] %s: status %d, %zu output bytes, %s %d frames, %lld ms, "
      "stderr %s\n",
      c.name, r.status, r.out.size(), p.codec.c_str(), p.frames,
      static_cast<long long>(r.elapsed.count()),
      r.err.empty() ? "empty" : r.err.c_str());
  if (c.output == Output::kVideo) {
    EXPECT_EQ(p.codec, "vp9");
  } else if (c.output == Output::kEmpty) {
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

std::string garbage() { return RandomBytes(65536, 42); }
std::string truncated() {
  std::string f = firstFrame();
  return f.substr(0, f.size() / 2);
}
std::string withoutSignature() { return firstFrame().substr(8); }
std::string zeroByZero() { return MakePNG(0, 0); }
std::string hugeHeader() { return MakePNG(0x80000000u, 1); }

INSTANTIATE_TEST_SUITE_P(
    Input, EncoderMalformed,
    ::testing::Values(
        // Nothing passes the header check: the same as empty input.
        MalformedCase{"Garbage", garbage, false, Output::kEmpty},
        MalformedCase{"GarbageBetweenFrames", garbage, true, Output::kVideo},
        // Passes the header check; the page draws what it can decode.
        MalformedCase{"TruncatedPNG", truncated, false, Output::kAny},
        MalformedCase{"TruncatedPNGBetweenFrames", truncated, true,
                      Output::kVideo},
        MalformedCase{"ChunksWithoutSignature", withoutSignature, false,
                      Output::kEmpty},
        MalformedCase{"ChunksWithoutSignatureBetweenFrames", withoutSignature,
                      true, Output::kVideo},
        // A frame the page cannot decode is skipped; the frames around it
        // are recorded.
        MalformedCase{"ZeroByZero", zeroByZero, false, Output::kAny},
        MalformedCase{"ZeroByZeroBetweenFrames", zeroByZero, true,
                      Output::kVideo},
        MalformedCase{"Width2To31", hugeHeader, false, Output::kAny},
        MalformedCase{"Width2To31BetweenFrames", hugeHeader, true,
                      Output::kVideo}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncoderFault, FrameOverTheMessageLimitIsReportedAndEndsTheRun) {
  std::vector<std::string> input = Frames(30);
  input.push_back(OversizedPNG());
  auto more = Frames(60);
  input.insert(input.end(), more.begin(), more.end());
  RunResult r = Encode(input, kPace, 120s);
  EXPECT_FALSE(r.hung);
  // The recorder gave up while input was still coming.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("webm recorder: failed to send frame: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

// --- Browser settings ----------------------------------------------------

struct SettingCase {
  const char* name;
  bool attaches;  // no launch at all: not even a profile directory
  // The environment to add, given a scratch directory, a port on which
  // nothing listens, one with a plain HTTP server and one with a server that
  // accepts and never answers.
  std::function<Env(const std::string& dir, int closed_port, int http_port,
                    int silent_port)>
      env;
  // Longest the run may take, slack included.
  std::chrono::seconds bound = 15s;
};
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class EncoderSetting : public EncoderFault,
                       public ::testing::WithParamInterface<SettingCase> {};

// Set-up fails: status 1, no output, and no browser left (or none started).
TEST_P(EncoderSetting, SetUpFailsWithStatusOne) {
  int closed_port = 0;
  {
    Listener gone([](int) {});
    closed_port = gone.port();
  }
  Listener http([](int fd) {
    char b[4096];
    ssize_t n = ::read(fd, b, sizeof b);
    (void)n;
    WriteAll(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
             "Content-Length: 6\r\nConnection: close\r\n\r\nhello\n");
    ::shutdown(fd, SHUT_WR);
  });
  Listener silent([](int fd) {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  WriteFile(work_.path() + "/not-executable", "#!/bin/sh\nexit 0\n");
  ::chmod((work_.path() + "/not-executable").c_str(), 0644);

  RunResult r = Encode(
      Frames(10), 0ms, 60s,
      GetParam().env(work_.path(), closed_port, http.port(), silent.port()));
  EXPECT_FALSE(r.hung);
  EXPECT_LT(r.elapsed, GetParam().bound);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
  if (GetParam().attaches) {
    EXPECT_NE(::access((tmp_.path() + "/" + kProfileName).c_str(), F_OK), 0);
  }
}

std::string WS(int port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/x";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EncoderSetting,
    ::testing::Values(
        SettingCase{"WSURLClosedPort", true,
                    [](const std::string&, int closed, int, int) {
                      return Env{{"OXL_BROWSER_WS_URL", WS(closed)}};
                    }},
        SettingCase{"WSURLPlainHTTPServer", true,
                    [](const std::string&, int, int http, int) {
                      return Env{{"OXL_BROWSER_WS_URL", WS(http)}};
                    }},
        // The handshake's deadline ends the wait.
        SettingCase{"WSURLSilentServer", true,
                    [](const std::string&, int, int, int silent) {
                      return Env{{"OXL_BROWSER_WS_URL", WS(silent)}};
                    },
                    30s},
        SettingCase{"WSURLNotAURL", true,
                    [](const std::string&, int, int, int) {
                      return Env{{"OXL_BROWSER_WS_URL", "not-a-url"}};
                    }},
        SettingCase{"VantorPathMissing", false,
                    [](const std::string& dir, int, int, int) {
                      return Env{{"VANTOR_PATH", dir + "/no-such-browser"}};
                    }},
        SettingCase{"VantorPathNotExecutable", false,
                    [](const std::string& dir, int, int, int) {
                      return Env{{"VANTOR_PATH", dir + "/not-executable"}};
                    }},
        SettingCase{"VantorPathExitsAtOnce", false,
                    [](const std::string&, int, int, int) {
                      return Env{{"VANTOR_PATH", "/bin/true"}};
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Launches that share a temporary directory run at once, each with a
// profile of its own.
TEST_F(EncoderFault, FourEncodersSharingATemporaryDirectoryAllSucceed) {
  std::vector<std::unique_ptr<Child>> encs;
  for (int i = 0; i < 4; ++i) {
    encs.push_back(Start());
    encs.back()->Feed(Frames(30), 0ms);
  }
  for (size_t i = 0; i < encs.size(); ++i) {
    SCOPED_TRACE(i);
    RunResult r = encs[i]->Wait(180s);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probeWebM(Save(r.out, "out" + std::to_string(i) + ".webm")).codec,
              "vp9");
  }
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

// --- Another user's leftovers ----------------------------------------------

// A shared temporary directory (sticky, writable by all, as /tmp is) in
// which another user's runs left their locks and profiles: a run takes a
// profile of its own further on and leaves theirs alone. Root can open and
// remove what another user left, so the run as root finds a lock it may not
// use, and the run as another user (nobody) finds a lock it cannot open and
// a profile it cannot clear.
struct LeftoversCase {
  const char* name;
  Env env;
};
void PrintTo(const LeftoversCase& c, std::ostream* os) { *os << c.name; }

class EncoderLeftovers : public EncoderFault,
                         public ::testing::WithParamInterface<LeftoversCase> {
 protected:
  static constexpr uid_t kOther = 65534;

  // Leaves profile `name` and, when `locked`, its lock as a run of `uid`
  // does: the lock 0600, the profile 0755 with the port file of a browser
  // long gone.
  void Leave(const std::string& name, uid_t uid, bool locked) {
    const std::string dir = tmp_.path() + "/" + name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
    WriteFile(dir + "/DevToolsActivePort", "1\n/devtools/browser/gone\n");
    ASSERT_EQ(::chown((dir + "/DevToolsActivePort").c_str(), uid, uid), 0);
    ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
    if (!locked) return;
    const std::string lock = dir + ".lock";
    WriteFile(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    ASSERT_EQ(::chown(lock.c_str(), uid, uid), 0);
  }

  static uid_t Owner(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : ~uid_t{0};
  }

  // Runs the encoder on 5 frames, as `uid`: exit 0 and every frame.
  void ExpectFiveFrames(uid_t uid) {
    std::vector<std::string> argv = {EncoderPath()};
    Env env = GetParam().env;
    if (uid != 0) {
      // Where the other user can run it: the build tree may be closed to
      // them.
      const std::string copy = work_.path() + "/oxl-encoder";
      WriteFile(copy, ReadFile(EncoderPath()));
      ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);
      const std::string id = std::to_string(uid);
      argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
              "--clear-groups", copy};
      env["HOME"] = tmp_.path();
    }
    SpawnOptions o;
    o.env = {{"TMPDIR", tmp_.path()}, {"OXL_BROWSER_WS_URL", ""}};
    for (const auto& [k, v] : env) o.env[k] = v;
    Child c(argv, o);
    c.Feed(Frames(5), 0ms);
    RunResult r = c.Wait(120s);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probeWebM(Save(r.out)).frames, 5) << r.err;
    EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
  }
};

TEST_P(EncoderLeftovers, AnotherUsersLockAndProfileAreSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 01777), 0);
  const std::string first = tmp_.path() + "/" + kProfileName;
  const std::string second = first + "-2", third = first + "-3";
  {
    SCOPED_TRACE("root, after another user");
    Leave(kProfileName, kOther, true);
    ExpectFiveFrames(0);
    EXPECT_EQ(Owner(first + ".lock"), kOther);
    EXPECT_EQ(Owner(first), kOther);
    EXPECT_EQ(ReadFile(first + "/DevToolsActivePort"),
              "1\n/devtools/browser/gone\n");
    EXPECT_EQ(Owner(second + ".lock"), 0u);
  }
  {
    SCOPED_TRACE("another user, after root");
    // Root's lock and profile at 1, and a profile of root's at 3 without a
    // lock, which the other user can lock but not clear.
    ASSERT_EQ(RunProcess({"/bin/rm", "-rf", first, first + ".lock", second,
                          second + ".lock"})
                  .status,
              0);
    Leave(kProfileName, 0, true);
    Leave(std::string(kProfileName) + "-2", 0, false);
    ExpectFiveFrames(kOther);
    EXPECT_EQ(Owner(first + ".lock"), 0u);
    EXPECT_EQ(Owner(second), 0u);
    EXPECT_EQ(ReadFile(second + "/DevToolsActivePort"),
              "1\n/devtools/browser/gone\n");
    EXPECT_EQ(Owner(third + ".lock"), kOther);
    EXPECT_EQ(Owner(third), kOther);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engines, EncoderLeftovers,
    ::testing::Values(LeftoversCase{"Recorder", {}},
                      LeftoversCase{"WebCodecs", {{"OXL_FRAME_RATE", "30"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
