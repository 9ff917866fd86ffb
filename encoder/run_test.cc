// The run's wiring with stand-ins for the browser, the connection and the
// encoding tab.
#include "encoder/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/testing/png_fixtures.h"
#include "encoder/testing/stderr_capture.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using encoder::fixtures::StderrCapture;
using fixtures::PNGHeader;

class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  ReadResult Read(uint8_t* buf, size_t cap) override {
    size_t n = std::min(cap, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    return {n, pos_ == s_.size()};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Records the order in which the run's steps and clean-ups happen.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return events;
  }
};

class FakeBrowser : public BrowserProcess {
 public:
  FakeBrowser(Journal* j, base::Context* ctx) : j_(j), ctx_(ctx) {}
  void Kill() override { j_->Add("kill and reap"); }
  void KillWithoutWaiting() override {
    j_->Add(std::string("kill") + (ctx_->Err() ? " (ctx ended)" : ""));
  }
  pid_t Pid() const override { return 4242; }

 private:
  Journal* j_;
  base::Context* ctx_;
};

// The WebM a stand-in page writes: a header and an open Segment and Cluster
// before the first frame, then one 4-byte SimpleBlock per frame.
std::string webmStart() {
  return std::string("\x1a\x45\xdf\xa3\x87\x42\x82\x84webm", 12) +
         std::string("\x18\x53\x80\x67\x01\xff\xff\xff\xff\xff\xff\xff", 12) +
         std::string("\x1f\x43\xb6\x75\x01\xff\xff\xff\xff\xff\xff\xff", 12);
}
std::string webmBlock() { return std::string("\xa3\x84\x81\x00\x00\x80", 6); }

// A stand-in run: the fake recorder turns each frame into the chunk
// "<w>x<h>;" and can be told to give up after some frames. With `webm` it
// writes a WebM stream instead, in which it can lose the blocks of some
// frames or write text in their place.
struct Fixture {
  Journal journal;
  base::Context root = base::Context::Background();
  bool launch_fails = false, holder_fails = false, encode_fails = false;
  bool holder_waits_for_ctx = false;
  int recorder_gives_up_after = -1;
  std::chrono::milliseconds per_frame{0};
  bool webm = false;
  bool progress = false;
  std::set<int> blocks_lost, blocks_garbled;

  RunDeps Deps() {
    RunDeps d;
    d.launch = [this]() -> base::Result<LaunchedBrowser> {
      journal.Add("launch");
      if (launch_fails) return base::Error::New("no browser");
      LaunchedBrowser b;
      b.process = std::make_unique<FakeBrowser>(&journal, &root);
      return b;
    };
    d.new_holder = [this](const base::Context& ctx,
                          const std::string& addr) -> base::Result<HolderPtr> {
      journal.Add("holder " + addr);
      root = ctx;
      if (holder_waits_for_ctx) {
        ctx.Done().Wait();
        return ctx.Err();
      }
      if (holder_fails) return base::Error::New("dial failed");
      return HolderPtr();
    };
    d.close_holder = [this](const HolderPtr&) {
      journal.Add(std::string("close holder") +
                  (root.Err() ? " (ctx ended)" : ""));
    };
    d.encode =
        [this](const base::Context& ctx, HolderPtr, const std::string& addr,
               base::Queue<FrameRecord> frames) -> base::Result<WebMEncoding> {
      journal.Add(addr.empty() ? "encode" : "encode " + addr);
      root = ctx;  // a launched browser's run dials nothing
      if (encode_fails) return base::Error::New("no tab");
      WebMEncoding enc;
      enc.engine = std::thread([this, ctx, frames, chunks = enc.chunks,
                                complete = enc.complete,
                                sent = enc.frames_sent] {
        int n = 0;
        for (;;) {
          std::optional<FrameRecord> f = frames.Take(ctx.Done());
          if (!f) {
            if (!ctx.Done().Closed()) complete.Close();
            break;
          }
          if (n++ == recorder_gives_up_after) break;
          if (webm) sent->fetch_add(1);
          std::this_thread::sleep_for(per_frame);
          // Like the real receiver, a chunk nobody takes is given up, here
          // after a short while instead of at the teardown.
          auto [put_ctx, cancel_put] =
              base::WithTimeout(base::Context::Background(), 200ms);
          std::string chunk =
              std::to_string(static_cast<int>(f->metadata.deviceWidth)) + "x" +
              std::to_string(static_cast<int>(f->metadata.deviceHeight)) + ";";
          if (webm) {
            const int i = n - 1;
            std::string block = blocks_lost.count(i)      ? ""
                                : blocks_garbled.count(i) ? '\0' + chunk
                                                          : webmBlock();
            chunk = (i == 0 ? webmStart() : "") + block;
          }
          chunks.Put(std::move(chunk), put_ctx.Done());
          cancel_put();
        }
        chunks.Close();
        journal.Add("teardown");
      });
      return enc;
    };
    return d;
  }

  // Runs with `input`, returning the outcome and what reached the output.
  std::pair<RunOutcome, std::string> Run(std::string input,
                                         std::string ws_url = "",
                                         base::Signal interrupt = {}) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::string out;
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    });
    RunIO io;
    io.browser_ws_url = std::move(ws_url);
    io.input = std::make_unique<StringReader>(std::move(input));
    io.output_fd = fds[1];
    io.interrupt = interrupt;
    io.progress = progress;
    RunOutcome outcome = encoder::Run(Deps(), std::move(io));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return {outcome, out};
  }
};

TEST(RunTest, FramesBecomeChunksAndCleanUpRunsInOrder) {
  Fixture f;
  std::string input = "junk" + PNGHeader(640, 480) + PNGHeader(1, 2) +
                      "\x01\x02" + std::string(kPNGSignature) + "bad" +
                      PNGHeader(320, 240);
  auto [outcome, out] = f.Run(input);
  EXPECT_EQ(outcome, RunOutcome::kCompleted);
  EXPECT_EQ(out, "640x480;1x2;320x240;");
  EXPECT_EQ(f.journal.Get(),
            (std::vector<std::string>{"launch", "encode", "teardown",
                                      "close holder", "kill (ctx ended)"}));
}

TEST(RunTest, EmptyOrInvalidInputWritesNothing) {
  for (std::string input : {std::string(), std::string("no png here"),
                            std::string(kPNGSignature) + "short"}) {
    Fixture f;
    auto [outcome, out] = f.Run(input);
    EXPECT_EQ(outcome, RunOutcome::kCompleted);
    EXPECT_EQ(out, "");
  }
}

TEST(RunTest, AttachedBrowserIsNeitherLaunchedNorKilled) {
  Fixture f;
  auto [outcome, out] =
      f.Run(PNGHeader(8, 8), "ws://127.0.0.1:9/devtools/browser/y");
  EXPECT_EQ(outcome, RunOutcome::kCompleted);
  EXPECT_EQ(out, "8x8;");
  EXPECT_EQ(f.journal.Get(), (std::vector<std::string>{
                                 "holder ws://127.0.0.1:9/devtools/browser/y",
                                 "encode ws://127.0.0.1:9/devtools/browser/y",
                                 "teardown", "close holder"}));
}

TEST(RunTest, SetUpFailuresKillTheBrowser) {
  {
    Fixture f;
    f.launch_fails = true;
    EXPECT_EQ(f.Run(PNGHeader(1, 1)).first, RunOutcome::kFailed);
    EXPECT_EQ(f.journal.Get(), std::vector<std::string>{"launch"});
  }
  {
    Fixture f;
    f.holder_fails = true;
    EXPECT_EQ(f.Run(PNGHeader(1, 1), "ws://127.0.0.1:9/x").first,
              RunOutcome::kFailed);
    EXPECT_EQ(f.journal.Get(),
              std::vector<std::string>{"holder ws://127.0.0.1:9/x"});
  }
  {
    Fixture f;
    f.encode_fails = true;
    auto [outcome, out] = f.Run(PNGHeader(1, 1));
    EXPECT_EQ(outcome, RunOutcome::kFailed);
    EXPECT_EQ(out, "");
    EXPECT_EQ(f.journal.Get().back(), "kill (ctx ended)");
  }
}

// A recorder that stops taking frames must not leave the pump blocked on a
// full frame queue.
TEST(RunTest, RecorderEndingEarlyFailsTheRun) {
  Fixture f;
  f.recorder_gives_up_after = 2;
  std::string input;
  for (int i = 0; i < 100; ++i) input += PNGHeader(4, 4);
  auto [outcome, out] = f.Run(input);
  EXPECT_EQ(outcome, RunOutcome::kFailed);
  EXPECT_EQ(out, "4x4;4x4;");
  EXPECT_EQ(f.journal.Get().back(), "kill (ctx ended)");
}

// The recorder may give up after the whole input has been queued: the run
// still fails.
TEST(RunTest, RecorderGivingUpAfterTheInputEndedFailsTheRun) {
  Fixture f;
  f.recorder_gives_up_after = 1;
  auto [outcome, out] =
      f.Run(PNGHeader(4, 4) + PNGHeader(4, 4) + PNGHeader(4, 4));
  EXPECT_EQ(outcome, RunOutcome::kFailed);
  EXPECT_EQ(out, "4x4;");
}

TEST(RunTest, ClosedOutputEndsTheRunNormally) {
  Fixture f;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  std::string input;
  for (int i = 0; i < 100; ++i) input += PNGHeader(4, 4);
  RunIO io;
  io.input = std::make_unique<StringReader>(input);
  io.output_fd = fds[1];
  EXPECT_EQ(encoder::Run(f.Deps(), std::move(io)), RunOutcome::kCompleted);
  close(fds[1]);
  EXPECT_EQ(f.journal.Get().back(), "kill (ctx ended)");
}

// A non-blocking output that is full is waited for, not taken for closed.
TEST(RunTest, NonBlockingOutputIsWaitedForAndGetsEverything) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string want;
  base::Queue<Chunk> chunks(1);
  std::thread feeder([&] {
    for (int i = 0; i < 6; ++i) {
      Chunk c(100000, static_cast<char>('a' + i));
      want += c;
      chunks.Put(std::move(c));
    }
    chunks.Close();
  });
  std::string got;
  std::thread reader([&] {  // slower than the writer: the pipe fills
    char buf[16384];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      got.append(buf, n);
      std::this_thread::sleep_for(2ms);
    }
  });
  base::Signal done;
  EXPECT_EQ(WriteChunks(chunks, fds[1], done), 0);
  EXPECT_TRUE(done.Closed());
  close(fds[1]);
  feeder.join();
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, want);
}

// A recorder's stream of unknown sizes, as the page's recorder writes one:
// EBML header, Segment, Info, Tracks, a Cluster of two SimpleBlocks.
std::string RecorderStream() {
  const std::string open("\x01\xff\xff\xff\xff\xff\xff\xff", 8);
  std::string s("\x1a\x45\xdf\xa3\x87\x42\x82\x84webm", 12);
  s += "\x18\x53\x80\x67" + open;
  s += std::string("\x15\x49\xa9\x66\x87\x2a\xd7\xb1\x83\x0f\x42\x40", 12);
  s += std::string("\x16\x54\xae\x6b\x85\xae\x83\xd7\x81\x01", 10);
  s += "\x1f\x43\xb6\x75" + open + std::string("\xe7\x81\x00", 3);
  for (char t : {'\x00', '\x21'}) {
    s += std::string("\xa3\x88\x81\x00", 4) + t +
         "\x80"
         "abcd";
  }
  return s;
}

// Writes `stream` in three chunks to fd.
void writeInChunks(const std::string& stream, int fd, bool recording) {
  base::Queue<Chunk> chunks(3);
  chunks.Put(stream.substr(0, 30));   // inside the Info
  chunks.Put(stream.substr(30, 40));  // into the Cluster
  chunks.Put(stream.substr(70));
  chunks.Close();
  base::Signal done;
  WebMFrameCounter frames;
  EXPECT_EQ(WriteChunks(chunks, fd, done, &frames, nullptr, recording), 0);
  EXPECT_EQ(frames.frames(), 2);
}

// Only a recording into a file that can be written back changes: a pipe,
// an append and the other engine's stream get every byte as it came. The
// file's offsets count from where the stream begins.
TEST(RunTest, OnlyARecordingIntoAPlainFileIsMadeSeekable) {
  const std::string stream = RecorderStream();
  char path[] = "/tmp/oxl_run_test_XXXXXX";
  const int made = mkstemp(path);
  ASSERT_GE(made, 0);
  close(made);
  const auto intoFile = [&](int flags, const std::string& before,
                            bool recording) {
    const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | flags);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, before.data(), before.size()),
              static_cast<ssize_t>(before.size()));
    writeInChunks(stream, fd, recording);
    close(fd);
    std::string got;
    FILE* f = fopen(path, "rb");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
    fclose(f);
    return got;
  };
  EXPECT_EQ(intoFile(O_APPEND, "", true), stream);
  EXPECT_EQ(intoFile(0, "", false), stream);
  const std::string seekable = intoFile(0, "", true);
  EXPECT_NE(seekable, stream);
  EXPECT_EQ(seekable.substr(12, 4), "\x18\x53\x80\x67");
  EXPECT_NE(seekable.substr(16, 8), stream.substr(16, 8));          // sized
  EXPECT_NE(seekable.find("\x1c\x53\xbb\x6b"), std::string::npos);  // Cues
  EXPECT_EQ(intoFile(0, "x", true), "x" + seekable);
  unlink(path);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  writeInChunks(stream, fds[1], true);
  close(fds[1]);
  std::string piped(stream.size() + 1, '\0');
  piped.resize(static_cast<size_t>(read(fds[0], piped.data(), piped.size())));
  close(fds[0]);
  EXPECT_EQ(piped, stream);
}

// A full disk loses the video: unlike a reader that went away, that fails
// the run, with one line that says why.
TEST(RunTest, FailedWriteOtherThanAClosedReaderFailsTheRunAndSaysSo) {
  Fixture f;
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  StderrCapture err;
  RunIO io;
  io.input = std::make_unique<StringReader>(PNGHeader(4, 4) + PNGHeader(8, 8));
  io.output_fd = full;
  const RunOutcome outcome = encoder::Run(f.Deps(), std::move(io));
  const std::string text = err.Stop();
  close(full);
  EXPECT_EQ(outcome, RunOutcome::kFailed);
  EXPECT_NE(text.find("webm encoder: write output: No space left on device"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(RunTest, InterruptStopsThePumpAndCleansUp) {
  Fixture f;
  f.per_frame = 5ms;
  std::string input;
  for (int i = 0; i < 2000; ++i) input += PNGHeader(2, 2);
  base::Signal interrupt;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    interrupt.Close();
  });
  auto [outcome, out] = f.Run(input, "", interrupt);
  t.join();
  EXPECT_EQ(outcome, RunOutcome::kInterrupted);
  EXPECT_LT(out.size(), 2000 * 4u);
  EXPECT_EQ(f.journal.Get().back(), "kill (ctx ended)");
}

// The frames the page accepted are compared with the blocks written out: a
// shortfall is told once with both numbers, and changes neither the bytes
// nor the outcome.
TEST(RunTest, FramesMissingFromTheVideoAreTold) {
  const struct {
    const char* name;
    std::set<int> lost, garbled;
    std::string warning;  // empty: none
  } kCases[] = {
      {"every frame in the video", {}, {}, ""},
      {"one frame lost",
       {2},
       {},
       "the video holds 3 of the 4 frames sent to the browser"},
      {"the first frames lost",
       {0, 1},
       {},
       "the video holds 2 of the 4 frames sent to the browser"},
      {"a stream that stops making sense",
       {},
       {1},
       "the video's frames cannot be counted past byte 42 (1 of the 4 frames "
       "sent to the browser before it)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.webm = true;
    f.blocks_lost = c.lost;
    f.blocks_garbled = c.garbled;
    std::string want_out = webmStart();
    for (int i = 0; i < 4; ++i) {
      if (c.lost.count(i)) continue;
      want_out += c.garbled.count(i) ? std::string(
                                           "\0"
                                           "4x4;",
                                           5)
                                     : webmBlock();
    }
    StderrCapture err;
    auto [outcome, out] = f.Run(PNGHeader(4, 4) + PNGHeader(4, 4) +
                                PNGHeader(4, 4) + PNGHeader(4, 4));
    const std::string log = err.Stop();
    EXPECT_EQ(outcome, RunOutcome::kCompleted);
    EXPECT_EQ(out, want_out);
    if (c.warning.empty()) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_NE(log.find("] webm encoder: " + c.warning + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("webm encoder: "), log.rfind("webm encoder: ")) << log;
  }
}

// The status line counts as the run goes: frames the pump read (a bad
// header among them), frames and bytes the writer saw, and its last figures
// stand at the end, ended by a newline and followed by the run's warning.
TEST(RunTest, StatusLineShowsTheRunsCounts) {
  Fixture f;
  f.webm = true;
  f.progress = true;
  f.per_frame = 30ms;  // 0.9 s: redrawn while the frames go
  f.blocks_lost = {29};
  std::string input = std::string(kPNGSignature) + "bad";
  for (int i = 0; i < 30; ++i) input += PNGHeader(4, 4);
  StderrCapture err;
  auto [outcome, out] = f.Run(input);
  const std::string log = err.Stop();
  EXPECT_EQ(outcome, RunOutcome::kCompleted);
  EXPECT_EQ(out.size(), 36u + 29 * 6);
  EXPECT_NE(log.find("\rframes "), log.rfind("\rframes ")) << log;
  const std::string final_figures = "\rframes 31 read, 29 in video, ";
  const size_t last = log.rfind(final_figures);
  ASSERT_NE(last, std::string::npos) << log;
  const size_t end = log.find('\n', last);
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_NE(log.substr(last, end - last).find(", 210 B written"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\r', last + 1), std::string::npos) << log;
  EXPECT_NE(log.find("the video holds 29 of the 30 frames", end),
            std::string::npos)
      << log;
}

// With the output gone the video is short by the reader's choice: nothing
// to tell.
TEST(RunTest, NoFrameCountAfterTheOutputClosed) {
  Fixture f;
  f.webm = true;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  RunIO io;
  io.input = std::make_unique<StringReader>(PNGHeader(4, 4) + PNGHeader(4, 4));
  io.output_fd = fds[1];
  StderrCapture err;
  EXPECT_EQ(encoder::Run(f.Deps(), std::move(io)), RunOutcome::kCompleted);
  EXPECT_EQ(err.Stop(), "");
  close(fds[1]);
}

// A set-up step waiting on an unresponsive browser still gives way.
TEST(RunTest, InterruptDuringSetUpEndsTheRun) {
  Fixture f;
  f.holder_waits_for_ctx = true;
  base::Signal interrupt;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    interrupt.Close();
  });
  EXPECT_EQ(f.Run(PNGHeader(2, 2), "ws://127.0.0.1:9/x", interrupt).first,
            RunOutcome::kInterrupted);
  t.join();
  EXPECT_EQ(f.journal.Get(),
            std::vector<std::string>{"holder ws://127.0.0.1:9/x"});
}

}  // namespace
}  // namespace encoder
