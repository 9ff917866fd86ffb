// Every frame fed is a frame of the video: runs of the built oxl-encoder
// with the real browser, in the ways that used to lose frames while the run
// still exited 0. Each frame has a solid colour of a cycling palette, so a
// lost, doubled or reordered frame shows in the colour sequence; the packets
// are counted and their times must strictly increase.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encoder/testing/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

struct Colour {
  const char* name;
  std::array<int, 3> rgb;
};
const Colour kPalette[] = {
    {"red", {255, 0, 0}},       {"lime", {0, 255, 0}},
    {"blue", {0, 0, 255}},      {"yellow", {255, 255, 0}},
    {"magenta", {255, 0, 255}}, {"cyan", {0, 255, 255}},
};
constexpr size_t kColours = std::size(kPalette);

char Letter(size_t colour) { return "rlbymc"[colour]; }

// One PNG per palette colour at `size` ("320x240"), made once.
const std::vector<std::string>& solidPNGs(const std::string& size) {
  static std::map<std::string, std::vector<std::string>> made;
  auto& pngs = made[size];
  if (pngs.empty()) {
    for (const Colour& c : kPalette) {
      auto one = MakePNGs(std::string("color=c=") + c.name + ":s=" + size, 1);
      EXPECT_EQ(one.size(), 1u) << c.name << " " << size;
      pngs.push_back(one.empty() ? std::string() : one[0]);
    }
  }
  return pngs;
}

// What one encoder is fed: the images (each written on its own unless
// `writes` says otherwise) and the colour letters they must come out as.
struct Input {
  std::vector<std::string> writes;
  std::string expected;
};

// `n` frames of `size` whose colours cycle through the palette from `from`.
void addFrames(Input& in, const std::string& size, size_t n, size_t from = 0) {
  const auto& pngs = solidPNGs(size);
  for (size_t i = from; i < from + n; ++i) {
    in.writes.push_back(pngs[i % kColours]);
    in.expected += Letter(i % kColours);
  }
}

// The same stream with stray bytes before and after it, cut so that every
// write ends three bytes into the next image's signature.
Input splitSignatures(const Input& in) {
  Input out{{}, in.expected};
  std::string pending = "stray bytes before the first image";
  for (const std::string& image : in.writes) {
    pending += image.substr(0, 3);
    out.writes.push_back(std::move(pending));
    pending = image.substr(3);
  }
  out.writes.push_back(pending + "stray bytes after the last image");
  // The first write holds only stray bytes and a signature's start.
  out.writes[1] = out.writes[0] + out.writes[1];
  out.writes.erase(out.writes.begin());
  return out;
}

struct Case {
  const char* name;
  std::function<Input()> input;
  std::chrono::milliseconds pace;  // between writes
  int encoders = 1;                // side by side, with one TMPDIR
  bool from_file = false;          // standard input is a file of it all
};

const Case kCases[] = {
    // The frames that arrive while the browser starts must not come out as
    // a burst the recorder drops.
    {"PacedFromTheFirstFrame",
     [] {
       Input in;
       addFrames(in, "320x240", 60);
       return splitSignatures(in);
     },
     33ms},
    // They run at once, each with a profile of its own, while their frames
    // queue up during the browsers' start.
    {"EncodersSideBySideWithOneTmpdir",
     [] {
       Input in;
       addFrames(in, "320x240", 30);
       return in;
     },
     33ms, 4},
    {"FileFedAtOnce",
     [] {
       Input in;
       addFrames(in, "320x240", 300);
       return in;
     },
     0ms, 1, true},
    // Frames queue while the page decodes the large one.
    {"FrameSlowToDecodeBetweenPacedFrames",
     [] {
       Input in;
       addFrames(in, "320x240", 30);
       auto large = MakePNGs(std::string("color=c=") +
                                 kPalette[30 % kColours].name + ":s=8000x8000",
                             1);
       EXPECT_EQ(large.size(), 1u);
       in.writes.push_back(large.empty() ? std::string() : large[0]);
       in.expected += Letter(30 % kColours);
       addFrames(in, "320x240", 30, 31);
       return in;
     },
     33ms},
    // The largest frames come at the pace of their capture, on any machine.
    {"FullHDFileFedAtOnce",
     [] {
       Input in;
       addFrames(in, "1920x1080", 300);
       return in;
     },
     0ms, 1, true},
    // Fed faster than the page paints: the page must hold only a few frames
    // (the browser's memory is reported) and paint every one.
    {"LongFileFedAtOnce",
     [] {
       Input in;
       addFrames(in, "640x480", 600);
       return in;
     },
     0ms, 1, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Total proportional set size of the processes, in KiB.
long totalPSSKiB(const std::vector<pid_t>& pids) {
  long sum = 0;
  for (pid_t pid : pids) {
    std::istringstream f(
        ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    while (std::getline(f, line)) {
      long kib = 0;
      if (std::sscanf(line.c_str(), "Pss: %ld kB", &kib) == 1) sum += kib;
    }
  }
  return sum;
}

// The --user-data-dir a process was started with.
std::string userDataDir(pid_t pid) {
  const std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string key = "--user-data-dir=";
  size_t at = cmd.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return cmd.substr(at, cmd.find('\0', at) - at);
}

std::vector<long> packetTimes(const std::string& file) {
  RunResult r = RunProcess({"/usr/bin/ffprobe", "-v", "error",
                            "-select_streams", "v", "-show_entries",
                            "packet=pts", "-of", "default=nw=1:nk=1", file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<long> times;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::stol(line));
  }
  return times;
}

// The colour letter of every frame, decoded at the times recorded.
std::string frameLetters(const std::string& file) {
  std::vector<RGB> palette;
  for (const Colour& c : kPalette) {
    palette.push_back({double(c.rgb[0]), double(c.rgb[1]), double(c.rgb[2])});
  }
  std::string err;
  std::string letters;
  for (const RGB& c : FrameColours(file, &err)) {
    letters += Letter(NearestColour(c, palette));
  }
  EXPECT_EQ(err, "");
  return letters;
}

class FidelityTest : public ::testing::TestWithParam<Case> {};

TEST_P(FidelityTest, EveryFrameComesOutInOrder) {
  ASSERT_EQ(::access(EncoderPath().c_str(), X_OK), 0)
      << EncoderPath() << " is not built";
  ::signal(SIGPIPE, SIG_IGN);  // an encoder that ends early fails its feed
  const Case& c = GetParam();
  const Input in = c.input();
  TempDir tmp("oxl_fidelity");   // the encoders' TMPDIR
  TempDir work("oxl_fidelity");  // the test's own files
  const Env env = {{"VANTOR_PATH", "/usr/bin/chromium"},
                   {"TMPDIR", tmp.path()},
                   {"OXL_BROWSER_WS_URL", ""}};
  SpawnOptions options{env};
  if (c.from_file) {
    std::string all;
    for (const auto& w : in.writes) all += w;
    options.in = Stdin::kFile;
    options.in_path = WriteFile(work.path() + "/in.png", all);
  }

  std::vector<std::unique_ptr<Child>> encoders;
  for (int i = 0; i < c.encoders; ++i) {
    encoders.push_back(std::make_unique<Child>(
        std::vector<std::string>{EncoderPath()}, options));
  }
  if (!c.from_file) {
    for (auto& e : encoders) e->Feed(in.writes, c.pace);
  }

  // The browsers' memory while they work, and the profile each encoder's
  // browser (its child) runs with.
  std::atomic<bool> running{true};
  long peak_kib = 0;
  std::vector<std::set<std::string>> profiles(encoders.size());
  std::thread sampler([&] {
    while (running) {
      const std::vector<pid_t> browsers = BrowserProcesses(tmp.path());
      peak_kib = std::max(peak_kib, totalPSSKiB(browsers));
      for (pid_t pid : browsers) {
        auto st = StatOf(pid);
        // Empty when the process ended since it was listed.
        const std::string dir = userDataDir(pid);
        for (size_t i = 0; st && !dir.empty() && i < encoders.size(); ++i) {
          if (encoders[i]->pid() == st->ppid) profiles[i].insert(dir);
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<RunResult> results;
  for (auto& e : encoders) results.push_back(e->Wait(180s));
  running = false;
  sampler.join();
  std::printf("%s: browser peak total PSS %.1f MB\n", c.name,
              peak_kib / 1024.0);
  RecordProperty("browser_peak_pss_kib", std::to_string(peak_kib));

  std::set<std::string> distinct;
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("encoder " + std::to_string(i));
    EXPECT_EQ(profiles[i].size(), 1u) << testing::PrintToString(profiles[i]);
    if (!profiles[i].empty()) distinct.insert(*profiles[i].begin());
  }
  EXPECT_EQ(distinct.size(), results.size()) << "encoders shared a profile";

  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("encoder " + std::to_string(i));
    const RunResult& r = results[i];
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string file =
        WriteFile(work.path() + "/out" + std::to_string(i) + ".webm", r.out);
    const std::vector<long> times = packetTimes(file);
    EXPECT_EQ(times.size(), in.expected.size());
    for (size_t k = 1; k < times.size(); ++k) {
      EXPECT_LT(times[k - 1], times[k]) << "packet " << k;
    }
    EXPECT_EQ(frameLetters(file), in.expected);
  }
  EXPECT_TRUE(NoBrowserLeft(tmp.path(), 15s));
}

INSTANTIATE_TEST_SUITE_P(Cases, FidelityTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
