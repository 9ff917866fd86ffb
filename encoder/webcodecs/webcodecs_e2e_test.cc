// End-to-end runs of the built oxl-encoder in the exact-frame-rate mode with
// the real browser: frame times, counts and colours as ffprobe and ffmpeg
// see them, the seekable file and the live pipe, an attached browser, and
// settings refused before anything starts.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "encoder/testing/count.h"
#include "encoder/testing/e2e_support.h"
#include "encoder/testing/png_fixtures.h"
#include "encoder/testing/pool_support.h"
#include "encoder/webm/ebml.h"
#include "encoder/webm/testing/ebml_walk.h"
#include "language_server/browser/browserabstractions/brp_client/testing/standin.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

struct Packet {
  double time;
  bool key;
};

std::vector<Packet> Packets(const std::string& file) {
  RunResult r = RunProcess({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                            "packet=pts_time,flags", "-of", "csv=p=0", file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Packet> out;
  size_t p = 0;
  while (p < r.out.size()) {
    size_t nl = r.out.find('\n', p);
    if (nl == std::string::npos) nl = r.out.size();
    const std::string line = r.out.substr(p, nl - p);
    p = nl + 1;
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    out.push_back({std::stod(line.substr(0, comma)), line[comma + 1] == 'K'});
  }
  return out;
}

std::string Probe(const std::string& file, const std::string& entries) {
  RunResult r = RunProcess({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                            entries, "-of", "csv=p=0", file});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// One letter per decoded frame: the nearest of a few solid colours.
std::string Colours(const std::string& file) {
  static const std::vector<RGB> palette = {
      {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {255, 255, 255}};
  std::string err;
  std::string letters;
  for (const RGB& c : FrameColours(file, &err)) {
    letters += "rlbyw"[NearestColour(c, palette)];
  }
  EXPECT_EQ(err, "");
  return letters;
}

// The IDs of the segment's children, and whether its size is known.
struct Layout {
  bool sized = false;
  std::set<uint32_t> ids;
};
Layout segmentLayout(const std::string& bytes) {
  using encoder::webm::testing::Children;
  Layout l;
  auto top = Children(bytes, 0, bytes.size());
  if (!top || top->size() != 2) {
    ADD_FAILURE() << "not one EBML header and one segment";
    return l;
  }
  const auto& seg = (*top)[1];
  l.sized = !seg.unknown_size;
  auto kids = Children(bytes, seg.data, seg.data + seg.size);
  EXPECT_TRUE(kids);
  if (kids) {
    for (const auto& e : *kids) l.ids.insert(e.id);
  }
  return l;
}

std::vector<std::string> Solid(const char* colour, int n,
                               const char* size = "320x240") {
  return MakePNGs(std::string("color=c=") + colour + ":s=" + size, n);
}

// A PNG whose header passes the encoder's check but whose image data is
// missing, so the browser cannot decode it.
std::string Undecodable() {
  std::string png = Solid("white", 1).front();
  std::string out = png.substr(0, 8 + 25);  // signature and IHDR
  out += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return out;
}

// Runs the encoder with standard error on a pseudo-terminal (its output
// processing off, so that the bytes arrive as written), `images` fed
// `pace` apart and standard output on `out_path`; what the terminal got.
struct TerminalRun {
  int status = -1;
  std::string tty;
};
TerminalRun runOnTerminal(const std::vector<std::string>& images,
                          const Env& env, std::chrono::milliseconds pace,
                          const std::string& out_path) {
  TerminalRun r;
  int master = -1, slave = -1;
  struct winsize ws = {};
  ws.ws_col = 200;
  ws.ws_row = 50;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return r;
  }
  struct termios tio;
  ::tcgetattr(slave, &tio);
  tio.c_oflag &= ~OPOST;
  ::tcsetattr(slave, TCSANOW, &tio);
  int in[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const int out =
      ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string path = EncoderPath();
  std::vector<std::string> envs = EnvironmentWith(env);
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::dup2(slave, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(in[0]);
  ::close(out);
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EIO once the last holder of the slave closed it
      r.tty.append(buf, static_cast<size_t>(n));
    }
  });
  for (const std::string& image : images) {
    if (!WriteAll(in[1], image)) break;
    std::this_thread::sleep_for(pace);
  }
  ::close(in[1]);
  const auto deadline = Clock::now() + 180s;
  int ws_status = 0;
  while (::waitpid(pid, &ws_status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the encoder hung";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws_status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  reader.join();
  ::close(master);
  r.status = WIFEXITED(ws_status) ? WEXITSTATUS(ws_status) : -1;
  return r;
}

// The rows a terminal shows once every carriage return and newline has
// done its work, blanks at their ends cut.
std::vector<std::string> screenRows(const std::string& bytes) {
  std::vector<std::string> rows(1);
  size_t col = 0;
  for (char c : bytes) {
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      col = 0;
    } else {
      std::string& row = rows.back();
      if (row.size() <= col) row.resize(col + 1, ' ');
      row[col++] = c;
    }
  }
  for (std::string& row : rows) row.erase(row.find_last_not_of(' ') + 1);
  return rows;
}

class ExactE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Feeding an encoder that has ended must fail the write, not end the
    // test.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::access(EncoderPath().c_str(), X_OK), 0)
        << EncoderPath() << " is not built";
  }
  Env BaseEnv() const {
    return {{"VANTOR_PATH", "/usr/bin/chromium"},
            {"TMPDIR", tmp_.path()},
            {"OXL_BROWSER_WS_URL", ""},
            {"OXL_BITRATE", ""}};
  }
  // Runs the encoder with standard output on a regular file (`to_file`) or
  // a pipe; the output ends up in out.webm either way. Frames are written
  // `pace` apart.
  RunResult Encode(const std::vector<std::string>& images, Env env,
                   bool to_file, std::chrono::milliseconds pace = 0ms) {
    const std::string out = work_.path() + "/out.webm";
    std::remove(out.c_str());
    RunResult r;
    if (to_file) {
      r = RunProcess(
          {"/bin/sh", "-c", "exec \"$0\" > \"$1\"", EncoderPath(), out}, env,
          images, pace, 180s);
    } else {
      r = RunProcess({EncoderPath()}, env, images, pace, 180s);
      WriteFile(out, r.out);
    }
    EXPECT_FALSE(r.hung);
    return r;
  }
  std::string Output() const { return work_.path() + "/out.webm"; }

  // An encoder at OXL_FRAME_RATE=30 fed `images` at that pace, into
  // Output() when `to_file`, else into a pipe.
  std::unique_ptr<Child> StartPaced(const std::vector<std::string>& images,
                                    bool to_file) {
    SpawnOptions o;
    o.env = BaseEnv();
    o.env["OXL_FRAME_RATE"] = "30";
    if (to_file) o.out_path = WriteFile(Output(), "");
    auto enc =
        std::make_unique<Child>(std::vector<std::string>{EncoderPath()}, o);
    enc->Feed(images, 33ms);
    return enc;
  }

  // An encoder with `env` writing Output(), fed the first `split` of
  // `images` at once and the rest after a pause of `pause`, as from a
  // source that stalls.
  std::unique_ptr<Child> StartWithAPause(const std::vector<std::string>& images,
                                         size_t split, const char* pause,
                                         const Env& env) {
    std::string first, rest;
    for (size_t i = 0; i < images.size(); ++i) {
      (i < split ? first : rest) += images[i];
    }
    WriteFile(work_.path() + "/first.png", first);
    WriteFile(work_.path() + "/rest.png", rest);
    SpawnOptions o;
    o.env = env;
    o.in = Stdin::kClosed;
    return std::make_unique<Child>(
        std::vector<std::string>{
            "/bin/sh", "-c",
            std::string("(cat \"$1/first.png\"; sleep ") + pause +
                "; cat \"$1/rest.png\") | \"$0\" > \"$1/out.webm\"",
            EncoderPath(), work_.path()},
        o);
  }

  TempDir tmp_{"oxl_exact"};
  TempDir work_{"oxl_exact"};
};

// Every frame the page decodes comes out once, at i / rate, in its colour;
// an undecodable frame leaves the slot to the frame before it.
TEST_F(ExactE2E, FramesComeOutAtTheirOwnTimes) {
  struct Case {
    const char* name;
    std::vector<std::string> images;
    const char* rate;
    double seconds_per_frame;
    bool to_file;
    std::string colours;        // of the frames in the video, in order
    std::set<size_t> skipped;   // input frames the page cannot decode
    const char* size;           // of the video
    const char* encoders = "";  // OXL_ENCODERS
    const char* codec = "vp9";  // OXL_CODEC
  };
  auto concat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"colours into a file",
       concat({Solid("red", 8), Solid("lime", 8), Solid("blue", 8),
               Solid("yellow", 8)}),
       "30",
       1 / 30.0,
       true,
       "rrrrrrrrllllllllbbbbbbbbyyyyyyyy",
       {},
       "320,240"},
      {"colours into a pipe, NTSC rate",
       concat({Solid("yellow", 5), Solid("blue", 5), Solid("red", 5)}),
       "30000/1001",
       1001 / 30000.0,
       false,
       "yyyyybbbbbrrrrr",
       {},
       "320,240"},
      {"one frame alone",
       Solid("blue", 1),
       "29.97",
       100 / 2997.0,
       true,
       "b",
       {},
       "320,240"},
      {"later sizes scaled to the first",
       concat({Solid("red", 3), Solid("lime", 3, "640x480"),
               Solid("blue", 3, "160x120")}),
       "25",
       0.04,
       false,
       "rrrlllbbb",
       {},
       "320,240"},
      {"undecodable frame in the middle",
       concat({Solid("red", 5), {Undecodable()}, Solid("blue", 5)}),
       "30",
       1 / 30.0,
       true,
       "rrrrrbbbbb",
       {5},
       "320,240"},
      // Four one-second segments encoded side by side, colours changing
      // across their boundaries.
      {"segments side by side into a file",
       concat({Solid("red", 25), Solid("lime", 25), Solid("blue", 25),
               Solid("yellow", 25)}),
       "30",
       1 / 30.0,
       true,
       std::string(25, 'r') + std::string(25, 'l') + std::string(25, 'b') +
           std::string(25, 'y'),
       {},
       "320,240",
       "3"},
      {"segments side by side into a pipe",
       concat({Solid("yellow", 40), Solid("blue", 40), Solid("red", 20)}),
       "30",
       1 / 30.0,
       false,
       std::string(40, 'y') + std::string(40, 'b') + std::string(20, 'r'),
       {},
       "320,240",
       "4"},
      {"one encoder",
       concat({Solid("red", 35), Solid("blue", 35)}),
       "30",
       1 / 30.0,
       true,
       std::string(35, 'r') + std::string(35, 'b'),
       {},
       "320,240",
       "1"},
      {"AV1 segments side by side into a file",
       concat({Solid("red", 25), Solid("lime", 25), Solid("blue", 25)}),
       "30",
       1 / 30.0,
       true,
       std::string(25, 'r') + std::string(25, 'l') + std::string(25, 'b'),
       {},
       "320,240",
       "3",
       "av1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = BaseEnv();
    env["OXL_FRAME_RATE"] = c.rate;
    env["OXL_ENCODERS"] = c.encoders;
    env["OXL_CODEC"] = c.codec;
    RunResult r = Encode(c.images, env, c.to_file);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.skipped.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find("frame 5 skipped"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Probe(Output(), "stream=codec_name,width,height"),
              std::string(c.codec) + "," + c.size + "\n");

    std::vector<double> want;
    for (size_t i = 0; i < c.images.size(); ++i) {
      if (!c.skipped.count(i)) {
        want.push_back(std::round(i * c.seconds_per_frame * 1000) / 1000);
      }
    }
    std::vector<Packet> packets = Packets(Output());
    ASSERT_EQ(packets.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(packets[i].time, want[i], 1e-6) << "packet " << i;
    }
    EXPECT_TRUE(packets.front().key);
    EXPECT_EQ(Colours(Output()), c.colours);

    const std::string bytes = ReadFile(Output());
    Layout layout = segmentLayout(bytes);
    EXPECT_EQ(layout.sized, c.to_file);
    EXPECT_EQ(layout.ids.count(encoder::webm::kCues), c.to_file ? 1u : 0u);
    const double duration =
        std::round(c.images.size() * c.seconds_per_frame * 1000) / 1000;
    EXPECT_EQ(Probe(Output(), "format=duration"),
              c.to_file ? std::to_string(duration) + "\n" : "N/A\n");
    EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 15s));
  }
}

// A key frame at least every second of video, where the clusters begin.
TEST_F(ExactE2E, KeyFramesAtLeastEverySecond) {
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "30";
  auto images = MakePNGs("testsrc2=s=320x240:r=30", 150);
  RunResult r = Encode(images, env, true);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Packet> packets = Packets(Output());
  ASSERT_EQ(packets.size(), images.size());
  double last_key = -1;
  for (const Packet& p : packets) {
    if (p.key) last_key = p.time;
    EXPECT_LE(p.time - last_key, 1.0 + 1e-9) << p.time;
  }
}

TEST_F(ExactE2E, AttachedBrowserKeepsRunningWithTheTabClosed) {
  OwnBrowser browser({"--disable-background-timer-throttling",
                      "--disable-backgrounding-occluded-windows",
                      "--disable-renderer-backgrounding"});
  ASSERT_TRUE(browser.Started());
  // Both clocks pull their frames through the attached browser's tab.
  const std::pair<const char*, const char*> clocks[] = {
      {"OXL_FRAME_RATE", "30"}, {"OXL_TIMESTAMPS", "arrival"}};
  for (const auto& [name, value] : clocks) {
    SCOPED_TRACE(name);
    RecordingProxy proxy(browser.port());
    Env env = BaseEnv();
    env[name] = value;
    env["OXL_BROWSER_WS_URL"] =
        "ws://127.0.0.1:" + std::to_string(proxy.port()) + browser.path();
    RunResult r = Encode(Solid("lime", 12), env, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Colours(Output()), "llllllllllll");
    EXPECT_TRUE(BrowserProcesses(tmp_.path()).empty());
    EXPECT_TRUE(browser.Running());
    const std::set<std::string> created = proxy.Created();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(proxy.Closed().count(*created.begin()));
  }
}

// OXL_BITRATE reaches the browser's encoder in both modes: a low and a high
// target give outputs of very different sizes.
TEST_F(ExactE2E, BitrateReachesTheEncoderInBothModes) {
  const auto images =
      MakePNGs("testsrc2=s=320x240:r=30,noise=alls=40:allf=t", 20);
  for (const char* rate : {"", "30"}) {
    SCOPED_TRACE(*rate ? "exact" : "recorder");
    size_t sizes[2];
    int k = 0;
    for (const char* bitrate : {"150k", "6M"}) {
      Env env = BaseEnv();
      env["OXL_FRAME_RATE"] = rate;
      env["OXL_BITRATE"] = bitrate;
      RunResult r =
          RunProcess({EncoderPath()}, env, images, *rate ? 0ms : 33ms, 180s);
      EXPECT_EQ(r.status, 0) << r.err;
      sizes[k++] = r.out.size();
    }
    EXPECT_GT(sizes[0], 0u);
    EXPECT_GT(sizes[1], 4 * sizes[0]) << sizes[0] << " and " << sizes[1];
  }
}

// ffmpeg's PSNR (RGB, average) of `video` against the PNG stream `source`,
// frames paired by index; 0 when ffmpeg does not give one.
double PSNR(const std::string& video, const std::string& source) {
  RunResult r = RunProcess({"/usr/bin/ffmpeg", "-i", video, "-f", "image2pipe",
                            "-c:v", "png", "-i", source, "-lavfi",
                            "[0:v]setpts=N/(30*TB),format=rgb24[a];"
                            "[1:v]setpts=N/(30*TB),format=rgb24[b];[a][b]psnr",
                            "-f", "null", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t at = r.err.rfind("average:");
  return at == std::string::npos ? 0 : std::atof(r.err.c_str() + at + 8);
}

// OXL_QUALITY reaches every encoder with either clock: in each second of
// video (a segment of its own, three encoded side by side) the lower
// quantizer spends more bytes, and the video is closer to the source.
TEST_F(ExactE2E, QualityReachesEveryEncoder) {
  const auto images =
      MakePNGs("testsrc2=s=320x240:r=30,noise=alls=20:allf=t", 90);
  const std::string source = work_.path() + "/source.png";
  std::string all;
  for (const std::string& png : images) all += png;
  WriteFile(source, all);
  const std::pair<const char*, const char*> clocks[] = {
      {"OXL_FRAME_RATE", "30"}, {"OXL_TIMESTAMPS", "arrival"}};
  for (const auto& [name, value] : clocks) {
    SCOPED_TRACE(name);
    std::vector<size_t> seconds[2];  // bytes of each second of video
    double psnr[2];
    const char* qualities[] = {"10", "50"};
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(qualities[k]);
      Env env = BaseEnv();
      env[name] = value;
      env["OXL_ENCODERS"] = "3";
      env["OXL_QUALITY"] = qualities[k];
      RunResult r = Encode(images, env, true);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string probe = Probe(Output(), "packet=pts_time,size");
      size_t frames = 0;
      for (size_t p = 0, nl; p < probe.size(); p = nl + 1) {
        nl = probe.find('\n', p);
        if (nl == std::string::npos) nl = probe.size();
        const size_t comma = probe.find(',', p);
        if (comma >= nl) continue;
        const auto second =
            static_cast<size_t>(std::stod(probe.substr(p, comma - p)));
        if (seconds[k].size() <= second) seconds[k].resize(second + 1);
        seconds[k][second] += std::stoul(probe.substr(comma + 1, nl - comma));
        ++frames;
      }
      EXPECT_EQ(frames, images.size());
      psnr[k] = PSNR(Output(), source);
    }
    ASSERT_EQ(seconds[0].size(), seconds[1].size());
    if (std::string(name) == "OXL_FRAME_RATE") {
      EXPECT_EQ(seconds[0].size(), 3u);
    }
    for (size_t i = 0; i < seconds[0].size(); ++i) {
      EXPECT_GT(seconds[0][i], seconds[1][i] * 5 / 4)
          << "second " << i << ": " << seconds[0][i] << " and " << seconds[1][i]
          << " bytes";
    }
    EXPECT_GT(psnr[0], psnr[1] + 1) << psnr[0] << " and " << psnr[1] << " dB";
  }
}

// OXL_QUALITY spans the browser's whole quantizer scale: each step down
// the scale spends fewer bytes, and the small end is below the default
// bitrate's size at 720p, as "smallest" says.
TEST_F(ExactE2E, QualityRunsFromBestToSmallest) {
  const auto images = MakePNGs("testsrc2=s=1280x720:r=30", 60, 120s);
  ASSERT_EQ(images.size(), 60u);
  struct Case {
    const char* quality;  // empty: the default bitrate
    size_t bytes = 0;
  };
  Case cases[] = {{"0"}, {"32"}, {"63"}, {""}};
  for (Case& c : cases) {
    SCOPED_TRACE(*c.quality ? c.quality : "default bitrate");
    Env env = BaseEnv();
    env["OXL_FRAME_RATE"] = "30";
    env["OXL_QUALITY"] = c.quality;
    RunResult r = Encode(images, env, false);
    EXPECT_EQ(r.status, 0) << r.err;
    c.bytes = r.out.size();
  }
  const size_t q0 = cases[0].bytes, q32 = cases[1].bytes, q63 = cases[2].bytes,
               by_rate = cases[3].bytes;
  EXPECT_GT(q0, q32);
  EXPECT_GT(q32, q63);
  EXPECT_GT(q63, 0u);
  EXPECT_LT(q63, by_rate) << "q=63 " << q63 << " bytes, 4M " << by_rate;
}

// A run cut short, by an interrupt or by losing the browser, leaves a
// stream whose frames all play at their own times.
TEST_F(ExactE2E, RunCutShortLeavesAPlayableStream) {
  struct Case {
    const char* name;
    bool kill_browser;  // else SIGINT to the encoder
    int status;
  };
  const Case cases[] = {{"interrupted", false, 128 + SIGINT},
                        {"browser killed", true, 1}};
  const auto images = MakePNGs("testsrc2=s=320x240:r=30", 150);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = StartPaced(images, false);
    Child& enc = *started;
    // The head comes with the first frame, the first cluster after a
    // second of video.
    ASSERT_TRUE(WaitFor([&] { return enc.OutBytes() > 2000; }, 60s));
    if (c.kill_browser) {
      const pid_t browser = LaunchedBrowserPid(tmp_.path(), enc.pid());
      ASSERT_GT(browser, 0);
      ASSERT_EQ(::kill(browser, SIGKILL), 0);
    } else {
      ASSERT_EQ(::kill(enc.pid(), SIGINT), 0);
    }
    RunResult r = enc.Wait(60s);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, c.status) << r.err;
    WriteFile(Output(), r.out);
    std::vector<Packet> packets = Packets(Output());
    ASSERT_GE(packets.size(), 29u);
    EXPECT_LT(packets.size(), images.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_NEAR(packets[i].time, std::round(i * 1000 / 30.0) / 1000, 1e-6)
          << i;
    }
    EXPECT_EQ(Colours(Output()).size(), packets.size());
    EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 15s));
  }
}

// Every way out of a run into a file finishes the file with what was
// written: the open cluster, the Cues and the Duration. A frozen page (its
// renderer stopped) ends the run once it has been quiet for the limit.
TEST_F(ExactE2E, EveryWayOutFinishesTheFile) {
  struct Case {
    const char* name;
    int signo;  // to the renderers, or with `encoder` to the encoder
    bool encoder;
    int status;
    const char* said;  // on standard error
    std::chrono::seconds bound;
  };
  const Case cases[] = {
      {"page frozen", SIGSTOP, false, 1,
       "webm encoder: the page asked for no frame and sent no chunk for 30 s",
       75s},
      {"tab crashed", SIGKILL, false, 1,
       "webm encoder: the page is gone: ", 15s},
      {"interrupted", SIGINT, true, 128 + SIGINT, "", 15s},
  };
  const auto images = MakePNGs("testsrc2=s=320x240:r=30", 150);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = StartPaced(images, true);
    Child& enc = *started;
    // Past the head and the first cluster: a second of video.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(Output()).size() > 8000; }, 60s));
    std::vector<pid_t> hit;
    if (c.encoder) {
      ASSERT_EQ(::kill(enc.pid(), c.signo), 0);
    } else {
      for (pid_t pid :
           RendererProcesses(tmp_.path() + "/oxl_encoder_vantor_profile")) {
        if (::kill(pid, c.signo) == 0) hit.push_back(pid);
      }
      ASSERT_FALSE(hit.empty()) << "no renderer found";
    }
    const auto signalled = Clock::now();
    RunResult r = enc.Wait(c.bound + 60s);
    for (pid_t pid : hit) ::kill(pid, SIGCONT);  // a stopped one must go too
    EXPECT_FALSE(r.hung);
    EXPECT_LT(Clock::now() - signalled, c.bound);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    const std::string file = ReadFile(Output());
    const Layout layout = segmentLayout(file);
    EXPECT_TRUE(layout.sized);
    EXPECT_EQ(layout.ids.count(encoder::webm::kCues), 1u);
    std::vector<Packet> packets = Packets(Output());
    ASSERT_GE(packets.size(), 29u);
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_NEAR(packets[i].time, std::round(i * 1000 / 30.0) / 1000, 1e-6)
          << i;
    }
    // The Duration ends with the last frame's slot.
    EXPECT_NEAR(std::atof(Probe(Output(), "format=duration").c_str()),
                packets.size() / 30.0, 0.002);
    EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 15s));
  }
}

// A frame that cannot be sent to the page (a PNG too large for the
// connection's messages) ends the run at once with its cause, and the
// file keeps every frame before it, whole.
TEST_F(ExactE2E, AFrameThatCannotBeSentEndsTheRunWithTheFramesBefore) {
  std::vector<std::string> images = Solid("red", 3);
  images.push_back(encoder::fixtures::OversizedPNG());
  for (const std::string& png : Solid("blue", 3)) images.push_back(png);
  for (const char* clock : {"30", ""}) {
    SCOPED_TRACE(*clock ? "at a frame rate" : "at arrival times");
    Env env = BaseEnv();
    env["OXL_FRAME_RATE"] = clock;
    env["OXL_TIMESTAMPS"] = *clock ? "" : "arrival";
    const auto start = Clock::now();
    RunResult r = Encode(images, env, true);
    EXPECT_LT(Clock::now() - start, 15s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("webm encoder: frame 3 cannot be sent to the page: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
    EXPECT_EQ(Colours(Output()), "rrr");
    EXPECT_EQ(segmentLayout(ReadFile(Output())).ids.count(encoder::webm::kCues),
              1u);
    // At a rate, three frames last a tenth of a second; on arrival times
    // the cut frame's own time ends them.
    const double duration =
        std::atof(Probe(Output(), "format=duration").c_str());
    if (*clock) {
      EXPECT_NEAR(duration, 0.1, 0.002);
    } else {
      EXPECT_GT(duration, 0);
    }
    EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 15s));
  }
}

// A configuration the page's encoder does not support: one line, exit
// status 1, nothing written, the launched browser gone.
TEST_F(ExactE2E, UnsupportedConfigurationFailsInOneLine) {
  // A header that passes the encoder's check, for a size VP9 cannot have.
  std::string huge = Solid("red", 1).front();
  for (int i = 16; i < 24; ++i)
    huge[i] = i % 4 == 1 ? '\x01' : '\0';  // 65536 x 65536
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "30";
  RunResult r = Encode({huge}, env, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("unsupported configuration"), std::string::npos)
      << r.err;
  EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 15s));
}

// Refused before anything starts: no browser, no profile, no output.
TEST_F(ExactE2E, BadSettingsExitWithStatusTwo) {
  struct Case {
    const char* var;
    const char* value;
    std::string said = "";  // empty: the variable and its value, quoted
  };
  const Case cases[] = {
      {"OXL_FRAME_RATE", "0"},
      {"OXL_FRAME_RATE", "-5"},
      {"OXL_FRAME_RATE", "1/0"},
      {"OXL_FRAME_RATE", "30fps"},
      {"OXL_FRAME_RATE", "abc"},
      {"OXL_FRAME_RATE", "18446744073710.000000"},
      {"OXL_FRAME_RATE", "1/2000000000"},  // below what the page takes
      {"OXL_BITRATE", "0"},
      {"OXL_BITRATE", "5000000000"},  // wider than the page's 32 bits
      {"OXL_BITRATE", "fast"},
      {"OXL_BITRATE", "-1M"},
      {"OXL_ENCODERS", "0"},
      {"OXL_ENCODERS", "17"},
      {"OXL_TIMESTAMPS", "arrival",
       "OXL_FRAME_RATE and OXL_TIMESTAMPS cannot both be set"},
      {"OXL_QUALITY", "64"},
      {"OXL_QUALITY", "-1"},
      {"OXL_QUALITY", "best"},
      {"OXL_CODEC", "h264"},
      {"OXL_CODEC", "AV1"},
      {"OXL_PROGRESS", "yes"},
      {"OXL_PROGRESS", "2"},
      {"OXL_PROGRESS", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    Env env = BaseEnv();
    env["OXL_FRAME_RATE"] = "30";
    env[c.var] = c.value;
    RunResult r = RunProcess({EncoderPath()}, env, Solid("red", 1), 0ms, 60s);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const std::string said =
        c.said.empty() ? std::string(c.var) + " \"" + c.value + "\"" : c.said;
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  }
  // Any value but arrival, alone.
  Env env = BaseEnv();
  env["OXL_TIMESTAMPS"] = "Arrival";
  RunResult r = RunProcess({EncoderPath()}, env, Solid("red", 1), 0ms, 60s);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("OXL_TIMESTAMPS \"Arrival\""), std::string::npos)
      << r.err;
  // A quality with a bitrate, or where only the recorder would run.
  const std::pair<Env, const char*> quality_refused[] = {
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_QUALITY", "20"}, {"OXL_BITRATE", "2M"}},
       "OXL_QUALITY and OXL_BITRATE cannot both be set"},
      {{{"OXL_QUALITY", "20"}},
       "OXL_QUALITY needs OXL_FRAME_RATE or OXL_TIMESTAMPS"},
      {{{"OXL_CODEC", "av1"}},
       "OXL_CODEC=av1 needs OXL_FRAME_RATE or OXL_TIMESTAMPS"},
      {{{"OXL_BROWSER_WS_URL",
         "ws://127.0.0.1:1/devtools/browser/a ws://127.0.0.1:2/devtools/"
         "browser/b"}},
       "OXL_BROWSER_WS_URL names 2 browsers, and only OXL_FRAME_RATE or "
       "OXL_TIMESTAMPS spread an encode over several"},
      // Set and not empty, yet no address: no browser is launched instead.
      {{{"OXL_BROWSER_WS_URL", " \t "}},
       "invalid OXL_BROWSER_WS_URL \" \\t \": white space alone names no "
       "address"},
  };
  for (const auto& [set, said] : quality_refused) {
    SCOPED_TRACE(said);
    Env env = BaseEnv();
    for (const auto& [k, v] : set) env[k] = v;
    RunResult r = RunProcess({EncoderPath()}, env, Solid("red", 1), 0ms, 60s);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  }
}

// The status line is drawn on a terminal or when asked for, rewritten in
// place, ends with a newline after the last figures, and gives way to a
// warning, which stands on a row of its own; elsewhere standard error holds
// the log alone. The undecodable frame comes after the first redraws, fed
// slowly.
TEST_F(ExactE2E, StatusLineOnATerminal) {
  const std::string prefix = "ERROR: logging before kelvor.Init: ";
  std::vector<std::string> images = Solid("red", 50);
  images[40] = Undecodable();
  struct Case {
    const char* name;
    bool terminal;
    const char* setting;
    bool shown;
  };
  const Case cases[] = {
      {"terminal", true, "", true},
      {"terminal, turned off", true, "0", false},
      {"pipe", false, "", false},
      {"pipe, forced", false, "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = BaseEnv();
    env["OXL_FRAME_RATE"] = "30";
    env["OXL_PROGRESS"] = c.setting;
    std::string err;
    if (c.terminal) {
      TerminalRun r = runOnTerminal(images, env, 50ms, Output());
      EXPECT_EQ(r.status, 0) << r.tty;
      err = r.tty;
    } else {
      RunResult r = RunProcess({EncoderPath()}, env, images, 50ms, 180s);
      EXPECT_EQ(r.status, 0) << r.err;
      WriteFile(Output(), r.out);
      err = r.err;
    }
    EXPECT_EQ(Probe(Output(), "stream=codec_name"), "vp9\n");
    const size_t warning = err.find(prefix);
    ASSERT_NE(warning, std::string::npos) << err;
    EXPECT_NE(err.find("frame 40 skipped", warning), std::string::npos) << err;
    if (!c.shown) {
      EXPECT_EQ(err.find('\r'), std::string::npos) << err;
      EXPECT_EQ(err.find("frames "), std::string::npos) << err;
      continue;
    }
    // Drawn, and drawn again in place, before the warning; the warning
    // blanked it first.
    EXPECT_EQ(err.rfind("\rframes ", 0), 0u) << err;
    EXPECT_NE(err.find("\rframes ", 1), std::string::npos) << err;
    ASSERT_GE(warning, 2u);
    EXPECT_EQ(err[warning - 1], '\r') << err;
    const size_t blank = err.rfind('\r', warning - 2);
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(err.find_first_not_of(' ', blank + 1), warning - 1) << err;
    // On screen: each row a status line or a log line, never both; the last
    // the final figures, ended by a newline.
    const std::vector<std::string> rows = screenRows(err);
    ASSERT_GE(rows.size(), 3u) << err;
    EXPECT_EQ(rows.back(), "") << err;
    const std::string& last = rows[rows.size() - 2];
    EXPECT_EQ(last.rfind("frames 50 read, 49 in video, ", 0), 0u) << last;
    EXPECT_NE(last.find(", video 0:01.6 "), std::string::npos) << last;
    int warnings = 0;
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
      const std::string& row = rows[i];
      const bool log_row = row.rfind(prefix, 0) == 0;
      const bool status_row = row.rfind("frames ", 0) == 0 && row.size() > 9 &&
                              row.compare(row.size() - 8, 8, " written") == 0;
      EXPECT_TRUE(log_row != status_row) << "row " << i << ": " << row;
      if (log_row) {
        ++warnings;
        EXPECT_EQ(row.find(" written"), std::string::npos) << row;
      }
    }
    EXPECT_EQ(warnings, 1) << err;
  }
}

// Arrival times follow the feed: frames fed while the browser starts keep
// their order and gaps, and a pause in the feed is a pause in the video.
// Coarse on purpose: the figures belong to the benchmark.
TEST_F(ExactE2E, ArrivalTimesFollowTheFeed) {
  const std::vector<std::string> first = Solid("red", 5);
  const std::vector<std::string> second = Solid("blue", 10);
  std::vector<std::string> files;
  for (size_t i = 0; i < first.size(); ++i) {
    files.push_back(work_.path() + "/a" + std::to_string(i) + ".png");
    WriteFile(files.back(), first[i]);
  }
  std::string rest;
  for (const std::string& png : second) rest += png;
  WriteFile(work_.path() + "/rest.png", rest);
  const std::pair<bool, const char*> outputs[] = {
      {true, "vp9"}, {false, "vp9"}, {true, "av1"}};
  for (const auto& [to_file, codec] : outputs) {
    SCOPED_TRACE(std::string(to_file ? "into a file, " : "into a pipe, ") +
                 codec);
    // Five frames 150 ms apart while the browser starts, a pause of 1.2 s,
    // then ten frames at once.
    std::string script = "(";
    for (const std::string& f : files) script += "cat " + f + "; sleep 0.15; ";
    script += "sleep 1.2; cat " + work_.path() + "/rest.png) | \"$0\"";
    if (to_file) script += " > " + Output();
    Env env = BaseEnv();
    env["OXL_TIMESTAMPS"] = "arrival";
    env["OXL_CODEC"] = codec;
    RunResult r = RunProcess({"/bin/sh", "-c", script, EncoderPath()}, env, {},
                             0ms, 180s);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0) << r.err;
    if (!to_file) WriteFile(Output(), r.out);
    EXPECT_EQ(Probe(Output(), "stream=codec_name"), std::string(codec) + "\n");
    std::vector<Packet> packets = Packets(Output());
    ASSERT_EQ(packets.size(), 15u);
    for (size_t i = 1; i < packets.size(); ++i) {
      EXPECT_GT(packets[i].time, packets[i - 1].time) << "packet " << i;
    }
    for (size_t i = 1; i < 5; ++i) {
      EXPECT_GE(packets[i].time - packets[i - 1].time, 0.05) << "packet " << i;
    }
    EXPECT_GE(packets[5].time - packets[4].time, 0.5);
    EXPECT_EQ(Colours(Output()), std::string(5, 'r') + std::string(10, 'b'));
    const std::string bytes = ReadFile(Output());
    Layout layout = segmentLayout(bytes);
    EXPECT_EQ(layout.sized, to_file);
    EXPECT_EQ(layout.ids.count(encoder::webm::kCues), to_file ? 1u : 0u);
    // A file has its Duration; a live stream has none.
    EXPECT_EQ(Probe(Output(), "format=duration") == "N/A\n", !to_file);
    EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 15s));
  }
}

// Every pixel of every frame, decoded with its alpha, against the colour
// its input frame had: frame i of the video should be `want[i]`, each
// channel within `tolerance`.
void ExpectPixels(const std::string& file,
                  const std::vector<std::array<int, 4>>& want, int tolerance) {
  RunResult r = RunProcess(
      {"/usr/bin/ffmpeg", "-v", "error", "-c:v", "libvpx-vp9", "-i", file,
       "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  constexpr size_t kFrameBytes = 320 * 240 * 4;
  ASSERT_EQ(r.out.size(), want.size() * kFrameBytes);
  for (size_t f = 0; f < want.size(); ++f) {
    int worst = 0;
    size_t at = 0;
    for (size_t p = 0; p < kFrameBytes; ++p) {
      const int d = std::abs(static_cast<uint8_t>(r.out[f * kFrameBytes + p]) -
                             want[f][p % 4]);
      if (d > worst) {
        worst = d;
        at = p;
      }
    }
    const size_t px = f * kFrameBytes + at / 4 * 4;
    EXPECT_LE(worst, tolerance)
        << "frame " << f << ", pixel " << at / 4 << " is ("
        << +static_cast<uint8_t>(r.out[px]) << ","
        << +static_cast<uint8_t>(r.out[px + 1]) << ","
        << +static_cast<uint8_t>(r.out[px + 2]) << ","
        << +static_cast<uint8_t>(r.out[px + 3]) << ")";
  }
}

// A transparent first frame gives the video an alpha stream, and each frame
// keeps its own colour and alpha, unpremultiplied, at either clock and
// across the segments; opaque input gets no alpha stream.
TEST_F(ExactE2E, TransparentFramesKeepTheirAlpha) {
  const TransparentMix mix = MakeTransparentMix(6);
  struct Case {
    const char* name;
    const std::vector<std::string>& images;
    std::vector<std::array<int, 4>> pixels;
    const char* clock;  // OXL_FRAME_RATE, or "" for arrival times
    bool to_file;
    bool alpha;
    std::chrono::milliseconds pace = 0ms;
    // Opaque frames take the engine's usual colour conversion, a little
    // further from the input's red (251 for 255) than the unpremultiplied
    // one; their colours are checked elsewhere.
    int tolerance = 3;
  };
  const std::vector<std::string> opaque = Solid("red", 12);
  const std::vector<Case> cases = {
      {"transparent at a frame rate into a file", mix.images, mix.pixels, "30",
       true, true},
      {"transparent at arrival times into a pipe", mix.images, mix.pixels, "",
       false, true},
      {"transparent at arrival times, fed live at 30 fps, into a file",
       mix.images, mix.pixels, "", true, true, 33ms},
      {"opaque", opaque, std::vector(12, std::array<int, 4>{255, 0, 0, 255}),
       "30", true, false, 0ms, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = BaseEnv();
    if (*c.clock) {
      env["OXL_FRAME_RATE"] = c.clock;
    } else {
      env["OXL_TIMESTAMPS"] = "arrival";
    }
    RunResult r = Encode(c.images, env, c.to_file, c.pace);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Probe(Output(), "stream_tags=alpha_mode"),
              c.alpha ? "1\n" : "\n");
    ExpectPixels(Output(), c.pixels, c.tolerance);
    if (c.to_file) {
      EXPECT_EQ(
          segmentLayout(ReadFile(Output())).ids.count(encoder::webm::kCues),
          1u);
    }
    EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 15s));
  }
}

// Plays a 320x240 file of six runs of ten frames at 30 a second in the
// browser's <video>, seeking first into the middle of frames from every run,
// out of order and forwards and back; checks what every such file shows (its
// size, its duration and one seekable range from 0) and gives each seek's
// run in `want`, 'r' for the even runs and 'b' for the odd ones.
VideoInBrowser SeekIntoTheRuns(const std::string& file, std::string& want) {
  OwnBrowser browser;
  EXPECT_TRUE(browser.Started());
  const std::vector<size_t> frames = {45, 15, 3, 55, 0, 59, 24};
  std::vector<double> seeks;
  for (size_t f : frames) {
    seeks.push_back((f + 0.5) / 30);
    want += "rb"[f / 10 % 2];
  }
  VideoInBrowser v = WatchInBrowser(browser, file, seeks, 1.0 / 30);
  if (!v.error.empty()) return v;
  EXPECT_EQ(v.width, 320);
  EXPECT_EQ(v.height, 240);
  EXPECT_NEAR(v.duration, 2.0, 0.001);
  EXPECT_EQ(v.seekable.size(), 1u);
  if (v.seekable.size() == 1) {
    EXPECT_EQ(v.seekable[0].first, 0);
    EXPECT_NEAR(v.seekable[0].second, 2.0, 0.001);
  }
  return v;
}

// An AV1 file plays where people watch it: the browser's <video> reads it
// whole, with its duration, and seeks to the right frame, forwards and
// back.
TEST_F(ExactE2E, Av1FileSeeksInTheBrowser) {
  std::vector<std::string> images;
  for (int run = 0; run < 6; ++run) {
    for (const std::string& png : Solid(run % 2 ? "blue" : "red", 10)) {
      images.push_back(png);
    }
  }
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "30";
  env["OXL_CODEC"] = "av1";
  RunResult r = Encode(images, env, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Probe(Output(), "stream=codec_name,profile"), "av1,Main\n");
  EXPECT_NEAR(std::atof(Probe(Output(), "format=duration").c_str()), 2.0,
              0.001);

  std::string want;
  const VideoInBrowser v = SeekIntoTheRuns(Output(), want);
  ASSERT_EQ(v.error, "");
  std::string got;
  for (const ShownPixel& p : v.at) {
    got += NearRGBA(p.clear, {255, 0, 0, 255}, 16)   ? 'r'
           : NearRGBA(p.clear, {0, 0, 255, 255}, 16) ? 'b'
                                                     : '?';
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(v.played.empty());
}

// AV1 has no alpha any player reads: a transparent first frame ends the
// run at once, in one line that says what to do, before any frame.
TEST_F(ExactE2E, Av1RefusesATransparentVideo) {
  const TransparentMix mix = MakeTransparentMix(2);
  for (const char* clock : {"30", ""}) {
    SCOPED_TRACE(*clock ? "at a frame rate" : "at arrival times");
    Env env = BaseEnv();
    env["OXL_FRAME_RATE"] = clock;
    env["OXL_TIMESTAMPS"] = *clock ? "" : "arrival";
    env["OXL_CODEC"] = "av1";
    RunResult r = Encode(mix.images, env, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("set OXL_CODEC=vp9"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(Output()), "");
    EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 15s));
  }
}

// OXL_BITRATE holds for colour and alpha together: the two streams share
// it, whether the alpha is simple (a slow gradient) or as detailed as the
// colour (the luma of a second test pattern).
TEST_F(ExactE2E, TransparentVideoKeepsToTheBitrate) {
  constexpr int kFrames = 60;  // two seconds at 30 a second
  constexpr double kRateBytes = 1e6 / 8 * kFrames / 30;
  const char* const alphas[] = {
      "gradients=s=1280x720:r=30:speed=0.02,format=gray",
      "testsrc2=s=1280x720:r=30,hflip,format=gray",
  };
  for (const char* alpha : alphas) {
    SCOPED_TRACE(alpha);
    const auto images = MakePNGs(std::string("testsrc2=s=1280x720:r=30[c];") +
                                     alpha + "[a];[c][a]alphamerge[out0]",
                                 kFrames, 120s);
    Env env = BaseEnv();
    env["OXL_FRAME_RATE"] = "30";
    env["OXL_BITRATE"] = "1M";
    RunResult r = Encode(images, env, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Probe(Output(), "stream_tags=alpha_mode"), "1\n");
    const double bytes = static_cast<double>(ReadFile(Output()).size());
    EXPECT_LE(bytes, 1.10 * kRateBytes)
        << bytes / kRateBytes << " times the rate's bytes";
  }
}

// What users of a transparent video do with it: the browser's <video>
// seeks in the file, forwards and back, and plays it to its end, each frame
// drawn over what lies under it with its own transparency.
TEST_F(ExactE2E, TransparentFileSeeksAndPlaysInTheBrowser) {
  const TransparentMix mix = MakeTransparentMix(6);
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "30";
  RunResult r = Encode(mix.images, env, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 15s));

  std::string want;
  const VideoInBrowser v = SeekIntoTheRuns(Output(), want);
  ASSERT_EQ(v.error, "");
  EXPECT_EQ(MixLetters(v.at, 4), want)
      << "r: red at alpha 64, b: opaque blue, ?: neither";
  ExpectPlaysTheMix(v);
}

// A pool of browsers shares one encode, segment by segment: every frame
// once, at i / 30 to the millisecond and in order, whichever browser
// encoded it; one in a network namespace of its own, which cannot reach
// this machine's loopback, gets its frames through DevTools like the
// others. A browser killed mid-run, a dead address, and TLS addresses that
// fail their checks cost warnings, not frames; every tab is closed.
TEST_F(ExactE2E, APoolOfBrowsersSharesTheSegments) {
  const std::vector<std::string> flags = {
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding"};
  OwnBrowser a(flags), b(flags);
  ASSERT_TRUE(a.Started() && b.Started());
  std::vector<std::string> images;
  std::string want;
  for (const char* c : {"red", "lime", "blue", "yellow", "white"}) {
    for (const std::string& png : Solid(c, 30)) images.push_back(png);
    want += std::string(30, "rlbyw"[want.size() / 30]);
  }
  auto ws = [](int port, const std::string& path) {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
  };
  int closed_port = 0;
  {
    Listener gone([](int) {});
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    int warnings;        // lines of "webm encoder: browser ..."
    const char* warned;  // in each of them
  };
  // The isolated browser is killed while it holds segment 1: it starts
  // alone with two encoders, the other's connections held back by 5 s
  // each, and the input stops halfway through segment 1 until after the
  // kill.
  const Case cases[] = {
      {"three browsers, one isolated", 0, ""},
      {"a browser killed while it holds a segment", 1,
       "; segment 1 to be encoded again by the others"},
      {"a dead address among live ones", 1, "cannot serve"},
      {"TLS: trusted, untrusted, wrong name", 2, "certificate verify failed"},
      {"a relay that passes only the browser's own path", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedBrowser isolated(flags);
    ASSERT_TRUE(isolated.Started());
    RecordingProxy pa(a.port()), pb(b.port());
    Env env = BaseEnv();
    env["OXL_FRAME_RATE"] = "30";
    std::string addrs = ws(pa.port(), a.path()) + " " + ws(pb.port(), b.path());
    std::optional<TlsRelay> trusted, untrusted, wrong_name;
    std::optional<PathOnlyRelay> path_only;
    std::optional<HeldBackRelay> held;  // holds each connection back
    const std::string which = c.name;
    if (which.rfind("TLS", 0) == 0) {
      trusted.emplace(a.port(), "127.0.0.1");
      untrusted.emplace(b.port(), "127.0.0.1");
      wrong_name.emplace(b.port(), "wrong.example");
      ASSERT_TRUE(trusted->Started() && untrusted->Started() &&
                  wrong_name->Started());
      // The trusted relay's CA and the wrong name's: only the name fails.
      const std::string bundle = work_.path() + "/trusted.pem";
      WriteFile(bundle,
                ReadFile(trusted->ca_file()) + ReadFile(wrong_name->ca_file()));
      env["SSL_CERT_FILE"] = bundle;
      addrs = trusted->Address(a.path()) + "\n" + untrusted->Address(b.path()) +
              "\t" + wrong_name->Address(b.path());
    } else if (which.rfind("a relay", 0) == 0) {
      path_only.emplace(pa.port(), a.path());
      addrs = path_only->Address();
    } else if (which.rfind("a browser killed", 0) == 0) {
      held.emplace(pa.port(), 5);
      ASSERT_TRUE(held->Started());
      addrs = isolated.Address() + " " + ws(held->port(), a.path());
      env["OXL_ENCODERS"] = "2";
    } else if (which.rfind("a dead", 0) == 0) {
      addrs += " " + ws(closed_port, "/devtools/browser/gone");
    } else {
      addrs += " " + isolated.Address();
    }
    env["OXL_BROWSER_WS_URL"] = addrs;
    RunResult r;
    if (held) {
      auto enc = StartWithAPause(images, 45, "8", env);
      std::this_thread::sleep_for(4s);
      isolated.Kill();
      r = enc->Wait(180s);
    } else {
      SpawnOptions o;
      o.env = env;
      o.out_path = WriteFile(Output(), "");
      Child enc({EncoderPath()}, o);
      enc.Feed(images, 20ms);
      r = enc.Wait(180s);
    }
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(static_cast<int>(
                  encoder::fixtures::Count(r.err, "webm encoder: browser ")),
              c.warnings)
        << r.err;
    if (c.warnings > 0) {
      EXPECT_EQ(encoder::fixtures::Count(r.err, c.warned),
                static_cast<size_t>(c.warnings))
          << r.err;
    }
    EXPECT_EQ(r.err.find("token"), std::string::npos);
    std::vector<Packet> packets = Packets(Output());
    ASSERT_EQ(packets.size(), images.size()) << r.err;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_NEAR(packets[i].time, static_cast<double>(i) / 30, 0.0011)
          << "packet " << i;
    }
    EXPECT_EQ(Colours(Output()), want);
    // Each browser reached got one tab, and it is closed.
    for (RecordingProxy* p : {&pa, &pb}) {
      for (const std::string& t : p->Created()) {
        EXPECT_TRUE(p->Closed().count(t)) << t;
      }
    }
    if (path_only) {
      EXPECT_GE(path_only->refused(), 1);
    }
    if (which.rfind("three", 0) == 0) {
      EXPECT_EQ(pa.Created().size(), 1u);
      EXPECT_EQ(pb.Created().size(), 1u);
    }
    EXPECT_TRUE(a.Running() && b.Running());
  }
}

// Only when every browser of a pool is lost does the run fail; the file is
// still finished with the segments written: sized, with its Cues, every
// frame in it at its own time.
TEST_F(ExactE2E, APoolThatLosesEveryBrowserFinishesTheFile) {
  IsolatedBrowser one, two;
  ASSERT_TRUE(one.Started() && two.Started());
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "30";
  env["OXL_BROWSER_WS_URL"] = one.Address() + " " + two.Address();
  // Segment 0 is written well before the browsers go, and the input waits.
  auto enc = StartWithAPause(Solid("blue", 150), 45, "6", env);
  std::this_thread::sleep_for(3s);
  one.Kill();
  two.Kill();
  RunResult r = enc->Wait(180s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(encoder::fixtures::Count(r.err, "is lost: the connection closed: "),
            2u)
      << r.err;
  EXPECT_NE(r.err.find("every browser of the 2 is lost"), std::string::npos)
      << r.err;
  const Layout layout = segmentLayout(ReadFile(Output()));
  EXPECT_TRUE(layout.sized);
  EXPECT_EQ(layout.ids.count(encoder::webm::kCues), 1u);
  std::vector<Packet> packets = Packets(Output());
  EXPECT_GE(packets.size(), 30u);
  EXPECT_LE(packets.size(), 45u);
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_NEAR(packets[i].time, static_cast<double>(i) / 30, 0.0011);
  }
  // The Duration ends with the frames written, not with those read.
  EXPECT_NEAR(std::atof(Probe(Output(), "format=duration").c_str()),
              static_cast<double>(packets.size()) / 30, 0.002);
}

// --- A pool under faults ---------------------------------------------------
// Every wait has an end and every way out a finished file: a segment larger
// than the byte budget, a segment to redo while the budget is full, a
// browser that freezes holding a segment as the input ends, an interrupt
// while the run waits for it, and an address that sends a message past the
// incoming limit.

const std::vector<std::string> kPoolFlags = {
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding"};

// Two browsers of the test's own, each behind a proxy that tells which
// segments its page was handed.
struct PoolOfTwo {
  PoolOfTwo() : a(kPoolFlags), b(kPoolFlags), pa(a.port()), pb(b.port()) {}
  bool Started() const { return a.Started() && b.Started(); }
  std::string Addresses() const {
    return "ws://127.0.0.1:" + std::to_string(pa.port()) + a.path() +
           " ws://127.0.0.1:" + std::to_string(pb.port()) + b.path();
  }
  OwnBrowser a, b;
  RecordingProxy pa, pb;
};

// `n` copies of `distinct` PNGs of colour noise of `size`: about one and a
// half bytes a pixel.
std::vector<std::string> NoisePNGs(const std::string& size, int distinct,
                                   int n) {
  const std::vector<std::string> made =
      MakePNGs("nullsrc=s=" + size +
                   ",format=rgb24,geq=r='random(1)*255':g='random(2)*255':"
                   "b='random(3)*255'",
               distinct, 120s);
  std::vector<std::string> out;
  for (int i = 0; i < n && !made.empty(); ++i) {
    out.push_back(made[static_cast<size_t>(i) % made.size()]);
  }
  return out;
}

// Sends `signo` to the browser's renderers; the pids it reached.
std::vector<pid_t> SignalRenderers(const OwnBrowser& browser, int signo) {
  std::vector<pid_t> hit;
  for (pid_t pid : RendererProcesses(browser.profile_dir())) {
    if (::kill(pid, signo) == 0) hit.push_back(pid);
  }
  return hit;
}

// Every packet of Output() at i / `rate`, `n` of them.
void ExpectFramesAtTheirTimes(const std::string& file, size_t n, double rate) {
  std::vector<Packet> packets = Packets(file);
  ASSERT_EQ(packets.size(), n);
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_NEAR(packets[i].time, static_cast<double>(i) / rate, 0.0011)
        << "packet " << i;
  }
}

// An encoder with `env` writing into the file `out`, its input fed by the
// caller.
std::unique_ptr<Child> StartIntoFile(const Env& env, const std::string& out) {
  SpawnOptions o;
  o.env = env;
  o.out_path = WriteFile(out, "");
  return std::make_unique<Child>(std::vector<std::string>{EncoderPath()}, o);
}

// One segment of 700 frames (at 1,000 a second) holds 660 MB, more than
// the whole budget, and a pool keeps every frame until its segment is written:
// the segment being written is read past the budget, said once, where the
// reading stopped for good at the budget.
TEST_F(ExactE2E, APoolReadsASegmentLargerThanTheBudget) {
  PoolOfTwo pool;
  ASSERT_TRUE(pool.Started());
  const std::vector<std::string> images = NoisePNGs("928x696", 1, 700);
  ASSERT_GT(images.front().size(), 900'000u);
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "1000";
  env["OXL_BROWSER_WS_URL"] = pool.Addresses();
  std::unique_ptr<Child> enc = StartIntoFile(env, Output());
  enc->Feed(images, 0ms);
  RunResult r = enc->Wait(300s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(encoder::fixtures::Count(r.err, "is read past the budget"), 1u)
      << r.err;
  ExpectFramesAtTheirTimes(Output(), images.size(), 1000);
}

// The browser holding segment 0 crashes while the other holds segment 1
// and the budget is full of both: the other hands segment 1 back, encodes
// segment 0, and the run goes on, where both waited for good on frames the
// budget kept from being read.
TEST_F(ExactE2E, APoolRedoesALostSegmentWhileTheBudgetIsFull) {
  PoolOfTwo pool;
  ASSERT_TRUE(pool.Started());
  const std::vector<std::string> images = NoisePNGs("3584x2048", 3, 90);
  ASSERT_GT(images.front().size(), 10'000'000u);
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "30";
  env["OXL_ENCODERS"] = "1";
  env["OXL_BROWSER_WS_URL"] = pool.Addresses();
  std::unique_ptr<Child> enc = StartIntoFile(env, Output());
  enc->Feed(images, 0ms);
  ASSERT_TRUE(WaitFor(
      [&] { return !pool.pa.Claimed().empty() && !pool.pb.Claimed().empty(); },
      120s))
      << "the two pages did not both get a segment";
  OwnBrowser& first = pool.pa.Claimed().front() == 0 ? pool.a : pool.b;
  ASSERT_FALSE(SignalRenderers(first, SIGKILL).empty());
  RunResult r = enc->Wait(300s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(encoder::fixtures::Count(
                r.err, "tab crashed; segment 0 to be encoded again"),
            1u)
      << r.err;
  ExpectFramesAtTheirTimes(Output(), images.size(), 30);
}

// A pool encoding a paced input into `out`, with browser b frozen (its
// renderers stopped) just after it was handed a segment whose frames are
// still coming in, and the input closed half a second later; `after` runs
// then, and the renderers go on once the run has ended. `fed` gets the
// number of frames written.
RunResult RunFrozenAtTheEnd(PoolOfTwo& pool, Env env, const std::string& out,
                            const std::function<void(Child&)>& after,
                            size_t& fed) {
  env["OXL_FRAME_RATE"] = "30";
  env["OXL_ENCODERS"] = "2";
  env["OXL_BROWSER_WS_URL"] = pool.Addresses();
  std::unique_ptr<Child> enc = StartIntoFile(env, out);
  enc->FeedAndHold(MakePNGs("testsrc2=s=320x240:r=30", 300, 120s), 33ms);
  auto handed_late = [&] {
    for (int64_t s : pool.pb.Claimed()) {
      if (s >= 3) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(handed_late, 60s)) << "b was handed no late segment";
  const std::vector<pid_t> frozen = SignalRenderers(pool.b, SIGSTOP);
  EXPECT_FALSE(frozen.empty());
  std::this_thread::sleep_for(500ms);
  enc->CloseInput();
  after(*enc);
  RunResult r = enc->Wait(240s);
  for (pid_t pid : frozen) ::kill(pid, SIGCONT);
  fed = enc->Fed();
  return r;
}

// The frozen browser holds a segment that cannot end, and its other slot
// waits on a claim: that wait does not excuse it. It is lost once quiet,
// and the other encodes the segment again, where the run waited for good.
TEST_F(ExactE2E, AFrozenBrowserHoldingASegmentIsLostAsTheInputEnds) {
  PoolOfTwo pool;
  ASSERT_TRUE(pool.Started());
  size_t fed = 0;
  RunResult r = RunFrozenAtTheEnd(
      pool, BaseEnv(), Output(), [](Child&) {}, fed);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(encoder::fixtures::Count(
                r.err,
                "is lost: the page asked for no frame and sent no chunk for "
                "30 s; segment"),
            1u)
      << r.err;
  ExpectFramesAtTheirTimes(Output(), fed, 30);
}

// The first SIGTERM while the run waits on the frozen browser ends it,
// with the file finished: sized, with its Cues, every frame in it whole.
TEST_F(ExactE2E, TheFirstInterruptEndsAPoolThatWaits) {
  PoolOfTwo pool;
  ASSERT_TRUE(pool.Started());
  size_t fed = 0;
  RunResult r = RunFrozenAtTheEnd(
      pool, BaseEnv(), Output(),
      [](Child& enc) {
        std::this_thread::sleep_for(2s);
        ::kill(enc.pid(), SIGTERM);
      },
      fed);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  const Layout layout = segmentLayout(ReadFile(Output()));
  EXPECT_TRUE(layout.sized);
  EXPECT_EQ(layout.ids.count(encoder::webm::kCues), 1u);
  std::vector<Packet> packets = Packets(Output());
  EXPECT_GT(packets.size(), 0u);
  EXPECT_LT(packets.size(), fed);
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_NEAR(packets[i].time, static_cast<double>(i) / 30, 0.0011);
  }
  EXPECT_EQ(FrameColours(Output()).size(), packets.size());
}

// A pool address that announces a message of 512 MiB loses its connection
// at once, with one line that names it; the other browser carries the run.
TEST_F(ExactE2E, AnAddressSendingPastTheLimitIsLostAlone) {
  OwnBrowser a(kPoolFlags);
  ASSERT_TRUE(a.Started());
  // Answers as a browser would until the page starts with one encoder.
  brpclient::testing::StandIn standin;
  standin.On("Runtime.evaluate", [](const brpclient::testing::Request&) {
    return brpclient::testing::Reply::Result(
        {{"result", {{"type", "number"}, {"value", 1}}}});
  });
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "30";
  env["OXL_BROWSER_WS_URL"] = "ws://127.0.0.1:" + std::to_string(a.port()) +
                              a.path() + " " + standin.Address();
  std::unique_ptr<Child> enc = StartIntoFile(env, Output());
  const std::vector<std::string> images = Solid("blue", 150);
  enc->Feed(images, 20ms);
  ASSERT_TRUE(standin.WaitForRequests(1, 60s, "Runtime.evaluate"));
  // On its tab's connection, the newest.
  ASSERT_TRUE(standin.PushFrameStart(uint64_t{512} << 20, R"({"method":)"));
  RunResult r = enc->Wait(180s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(encoder::fixtures::Count(
                r.err, "webm encoder: browser 2 of 2 (ws://127.0.0.1:" +
                           std::to_string(standin.Port()) +
                           ") is lost: the connection closed: brp: connection "
                           "is closing: read: a message over the limit of "
                           "128 MiB"),
            1u)
      << r.err;
  ExpectFramesAtTheirTimes(Output(), images.size(), 30);
}

// A browser 100 ms away: its one slot keeps enough frame requests in
// flight to cover the round trip, where it kept three and waited for each
// reply in turn; every frame comes out at its time.
TEST_F(ExactE2E, AFarBrowserKeepsTheRoundTripFullOfFrames) {
  OwnBrowser a(kPoolFlags);
  ASSERT_TRUE(a.Started());
  RecordingProxy far(a.port(), 50ms);
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "30";
  env["OXL_ENCODERS"] = "1";
  env["OXL_BROWSER_WS_URL"] =
      "ws://127.0.0.1:" + std::to_string(far.port()) + a.path();
  const auto images = MakePNGs("testsrc2=s=320x240:r=30", 120);
  RunResult r = Encode(images, env, /*to_file=*/true);
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectFramesAtTheirTimes(Output(), images.size(), 30);
  EXPECT_GT(far.MostFramesAsked(), 6u);
}

}  // namespace
