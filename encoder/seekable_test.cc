// Files from the recorder's mode seek: runs of the built oxl-encoder with
// the real browser, their output read by real consumers (ffprobe, mkvinfo,
// mkvmerge, mpv, GStreamer and the browser's <video>). A pipe and an append
// keep the recorder's own bytes; a run that is interrupted, loses its
// browser or has its tab crash still leaves a finished file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/testing/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// A consumer's program; a missing one fails the test, never skips it.
void ExpectInstalled(const std::string& path) {
  ASSERT_EQ(::access(path.c_str(), X_OK), 0)
      << path << " is missing: scripts/setup.sh installs it";
}

RunResult Tool(std::vector<std::string> argv) {
  return RunProcess(std::move(argv), {}, {}, 0ms, 120s);
}

// ffprobe's duration of the file, in seconds; -1 for N/A.
double ProbedDuration(const std::string& file) {
  RunResult r = Tool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                      "format=duration", "-of", "csv=p=0", file});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.rfind("N/A", 0) == 0 ? -1 : std::atof(r.out.c_str());
}

// What mkvinfo shows of the file's top: the lines of the Segment's children
// (every Cluster's, not only the first's) and their sizes.
struct Shown {
  bool segment_sized = false, cues = false;
  int clusters = 0, unknown_clusters = 0;
};
Shown ShownByMkvinfo(const std::string& file) {
  RunResult r = Tool({"/usr/bin/mkvinfo", "--all", "--size", file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Shown s;
  size_t at = 0;
  for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos;
       at = nl + 1) {
    const std::string line = r.out.substr(at, nl - at);
    if (line.rfind("+ Segment: size ", 0) == 0) {
      s.segment_sized = line.find("unknown") == std::string::npos;
    }
    if (line.rfind("|+ Cues", 0) == 0) s.cues = true;
    if (line.rfind("|+ Cluster", 0) == 0) {
      ++s.clusters;
      if (line.find("size is unknown") != std::string::npos) {
        ++s.unknown_clusters;
      }
    }
  }
  return s;
}

// What a player needs to seek: a duration, Cues and sizes.
void ExpectSeekable(const std::string& file) {
  EXPECT_GT(ProbedDuration(file), 0) << file;
  const Shown s = ShownByMkvinfo(file);
  EXPECT_TRUE(s.segment_sized);
  EXPECT_TRUE(s.cues);
  EXPECT_GT(s.clusters, 0);
  EXPECT_EQ(s.unknown_clusters, 0);
}

// The recorder's own live stream: no duration, no Cues, no sizes.
void ExpectLive(const std::string& file) {
  EXPECT_EQ(ProbedDuration(file), -1) << file;
  const Shown s = ShownByMkvinfo(file);
  EXPECT_FALSE(s.segment_sized);
  EXPECT_FALSE(s.cues);
  EXPECT_GT(s.clusters, 0);
  EXPECT_EQ(s.unknown_clusters, s.clusters);
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class SeekableFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // writes to an ended encoder must fail
  }
  void SetUp() override {
    ASSERT_EQ(::access(EncoderPath().c_str(), X_OK), 0)
        << EncoderPath() << " is not built";
  }
  // An encoder of the recorder's mode with a launched browser, its output
  // into `path` (empty: a pipe).
  std::unique_ptr<Child> Start(const std::string& path, bool append = false) {
    SpawnOptions o;
    o.env = {{"VANTOR_PATH", "/usr/bin/chromium"},
             {"TMPDIR", tmp_.path()},
             {"OXL_BROWSER_WS_URL", ""}};
    if (!path.empty()) {
      WriteFile(path, "");
      o.out_path = path;
      o.out_append = append;
    }
    return std::make_unique<Child>(std::vector<std::string>{EncoderPath()}, o);
  }
  std::string Path(const std::string& name) const {
    return work_.path() + "/" + name;
  }

  TempDir tmp_{"oxl_seekable"};        // the encoder's TMPDIR
  TempDir work_{"oxl_seekable_work"};  // the test's own files
};

// Two seconds each of red, green and blue at 30 fps.
TEST_F(SeekableFile, EveryConsumerReadsAndSeeksARecorderFile) {
  for (const char* tool :
       {"/usr/bin/ffprobe", "/usr/bin/mkvinfo", "/usr/bin/mkvmerge",
        "/usr/bin/mpv", "/usr/bin/gst-launch-1.0"}) {
    ASSERT_NO_FATAL_FAILURE(ExpectInstalled(tool));
  }
  std::vector<std::string> images;
  for (const char* c : {"red", "green", "blue"}) {
    const auto run = MakePNGs(std::string("color=c=") + c + ":s=320x240", 60);
    images.insert(images.end(), run.begin(), run.end());
  }
  const std::string file = Path("out.webm");
  auto enc = Start(file);
  enc->Feed(images, 33ms);
  RunResult r = enc->Wait(120s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  ExpectSeekable(file);
  const double duration = ProbedDuration(file);
  EXPECT_GT(duration, 5.0);
  EXPECT_LT(duration, 9.0);

  RunResult merge = Tool({"/usr/bin/mkvmerge", "-J", file});
  EXPECT_EQ(merge.status, 0) << merge.out;
  const nlohmann::json j = nlohmann::json::parse(merge.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << merge.out;
  EXPECT_EQ(j.value("warnings", nlohmann::json::array()).size(), 0u) << j;
  EXPECT_EQ(j.value("errors", nlohmann::json::array()).size(), 0u) << j;
  EXPECT_TRUE(j["container"]["properties"].contains("duration")) << j;

  // Decoded to the end, as fast as it goes; a warning would show.
  RunResult mpv = Tool({"/usr/bin/mpv", "--no-config", "--vo=null", "--ao=null",
                        "--untimed", "--msg-level=all=warn", file});
  EXPECT_EQ(mpv.status, 0) << mpv.out << mpv.err;
  EXPECT_EQ(mpv.out + mpv.err, "");
  RunResult gst =
      Tool({"/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=" + file, "!",
            "matroskademux", "!", "vp9dec", "!", "fakesink"});
  EXPECT_EQ(gst.status, 0) << gst.out << gst.err;
  EXPECT_EQ(gst.err.find("WARN"), std::string::npos) << gst.err;

  OwnBrowser browser;
  ASSERT_TRUE(browser.Started());
  const VideoInBrowser v =
      WatchInBrowser(browser, file, {1.0, 3.0, 5.0, 0.5}, 0.2);
  ASSERT_EQ(v.error, "");
  EXPECT_NEAR(v.duration, duration, 0.1);
  ASSERT_FALSE(v.seekable.empty());
  EXPECT_NEAR(v.seekable.back().second, duration, 0.1);
  ASSERT_EQ(v.at.size(), 4u);
  const std::vector<RGBA> want = {
      {255, 0, 0, 255}, {0, 128, 0, 255}, {0, 0, 255, 255}, {255, 0, 0, 255}};
  for (size_t i = 0; i < want.size(); ++i) {
    const RGBA& got = v.at[i].clear;
    EXPECT_TRUE(NearRGBA(got, want[i], 24))
        << "seek " << i << ": " << got[0] << " " << got[1] << " " << got[2]
        << " " << got[3];
  }
}

// A pipe and a file written with `>>` get the recorder's live stream.
TEST_F(SeekableFile, PipeAndAppendKeepTheRecordersStream) {
  const std::vector<std::string> images =
      MakePNGs("testsrc2=s=320x240:r=30", 45);
  for (bool append : {false, true}) {
    SCOPED_TRACE(append ? ">>" : "|");
    const std::string file = Path(append ? "appended.webm" : "piped.webm");
    auto enc = Start(append ? file : "", append);
    enc->Feed(images, 33ms);
    RunResult r = enc->Wait(120s);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!append) WriteFile(file, r.out);
    ExpectLive(file);
  }
}

struct FaultCase {
  const char* name;
  int status;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SeekableAfterAFault : public SeekableFile,
                            public ::testing::WithParamInterface<FaultCase> {};

// Some seconds in, the run is interrupted, its browser killed or its tab's
// renderer killed: the file is finished all the same, and seeks.
TEST_P(SeekableAfterAFault, FileIsFinishedAndSeeks) {
  const FaultCase& c = GetParam();
  const std::string file = Path("out.webm");
  auto enc = Start(file);
  enc->Feed(MakePNGs("testsrc2=s=320x240:r=30", 150), 33ms);
  // The recorder hands over a chunk a second: wait for the second.
  off_t first = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const off_t n = FileSize(file);
        if (first == 0 && n > 0) first = n;
        return first > 0 && n > first;
      },
      60s))
      << "no second chunk";
  const std::string name = c.name;
  if (name == "Interrupted") {
    ASSERT_EQ(::kill(enc->pid(), SIGINT), 0);
  } else if (name == "TabCrashed") {
    const auto renderers = RendererProcesses(tmp_.path() + "/" + kProfileName);
    ASSERT_FALSE(renderers.empty()) << "no renderer found";
    for (pid_t pid : renderers) ::kill(pid, SIGKILL);
  } else {  // the launched browser: the encoder's child
    const pid_t browser = LaunchedBrowserPid(tmp_.path(), enc->pid());
    ASSERT_GT(browser, 0) << "no launched browser found";
    ASSERT_EQ(::kill(browser, SIGKILL), 0);
  }
  RunResult r = enc->Wait(60s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, c.status) << r.err;
  ExpectSeekable(file);

  OwnBrowser browser;
  ASSERT_TRUE(browser.Started());
  const double duration = ProbedDuration(file);
  const VideoInBrowser v =
      WatchInBrowser(browser, file, {duration / 2}, 1.0 / 15);
  EXPECT_EQ(v.error, "");
  EXPECT_NEAR(v.duration, duration, 0.1);
  EXPECT_EQ(v.at.size(), 1u);
  EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 15s));
}

INSTANTIATE_TEST_SUITE_P(Faults, SeekableAfterAFault,
                         ::testing::Values(FaultCase{"Interrupted", 128 + 2},
                                           FaultCase{"BrowserKilled", 1},
                                           FaultCase{"TabCrashed", 1}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// The times in a line of mkvinfo -a that follows `label`, in milliseconds.
std::vector<long> TimesAfter(const std::string& text,
                             const std::string& label) {
  std::vector<long> out;
  for (size_t at = text.find(label); at != std::string::npos;
       at = text.find(label, at + 1)) {
    int h = 0, m = 0;
    double s = 0;
    if (std::sscanf(text.c_str() + at + label.size(), "%d:%d:%lf", &h, &m,
                    &s) == 3) {
      out.push_back(std::lround(((h * 60 + m) * 60 + s) * 1000));
    }
  }
  return out;
}

// At 2 fps the recorder begins a Cluster every 30 s and a key frame every
// 100 frames, so its second Cluster begins on no key frame: only the
// Clusters that begin on one get a cue.
TEST_F(SeekableFile, OnlyClustersThatBeginOnAKeyFrameGetACue) {
  const std::string file = Path("slow.webm");
  auto enc = Start(file);
  enc->Feed(MakePNGs("testsrc2=s=160x120:r=2", 64), 500ms);
  RunResult r = enc->Wait(180s);
  ASSERT_EQ(r.status, 0) << r.err;

  RunResult probe = Tool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                          "packet=pts_time,flags", "-of", "csv=p=0", file});
  ASSERT_EQ(probe.status, 0) << probe.err;
  std::set<long> keys;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(",K") != std::string::npos) {
      keys.insert(std::lround(std::atof(line.c_str()) * 1000));
    }
  }
  RunResult info = Tool({"/usr/bin/mkvinfo", "-a", file});
  ASSERT_EQ(info.status, 0) << info.out;
  const std::vector<long> clusters =
      TimesAfter(info.out, "Cluster timestamp: ");
  const std::vector<long> cues = TimesAfter(info.out, "Cue time: ");
  std::vector<long> want;
  for (long t : clusters) {
    if (keys.count(t)) want.push_back(t);
  }
  ASSERT_LT(want.size(), clusters.size())
      << "every Cluster began on a key frame: nothing to tell apart";
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(cues, want);
  ExpectSeekable(file);
}

}  // namespace
