// End-to-end runs of the built oxl-encoder with the real browser, checking
// the output with ffprobe and ffmpeg.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/task/context.h"
#include "encoder/input/png_split.h"
#include "encoder/launcher/launcher.h"
#include "encoder/page/base64.h"
#include "encoder/page/tab.h"
#include "encoder/recorder/encode_webm.h"
#include "encoder/recorder/frame_call.h"
#include "encoder/recorder/receiver.h"
#include "encoder/recorder/recorder.h"
#include "encoder/recorder/recorder_script.h"
#include "encoder/testing/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// Large noisy frames take the recorder a while to encode; with solid small
// frames a recorder stopped too early would still get the last one most
// times.
constexpr char kBusy1280x720[] = ":s=1280x720,noise=alls=30:allf=t";

std::string Probe(const std::string& file) {
  RunResult r = RunProcess({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_type,codec_name,width,height", "-of",
                            "csv=p=0", file},
                           {}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

struct NamedColour {
  const char* name;
  std::array<double, 3> rgb;
};
const NamedColour kPalette[] = {
    {"red", {255, 0, 0}},       {"lime", {0, 255, 0}},
    {"blue", {0, 0, 255}},      {"yellow", {255, 255, 0}},
    {"white", {255, 255, 255}},
};

std::string Nearest(const RGB& c) {
  static const std::vector<RGB> rgb = [] {
    std::vector<RGB> v;
    for (const auto& p : kPalette) v.push_back(p.rgb);
    return v;
  }();
  return kPalette[NearestColour(c, rgb)].name;
}

// One letter per frame, for failure messages.
std::string letters(const std::vector<std::array<double, 3>>& colours) {
  std::string s;
  for (const auto& c : colours) s += Nearest(c)[0];
  return s;
}

// The colours of the frames with runs of one colour collapsed.
std::vector<std::string> colourRuns(
    const std::vector<std::array<double, 3>>& colours) {
  std::vector<std::string> runs;
  for (const auto& c : colours) {
    std::string n = Nearest(c);
    if (runs.empty() || runs.back() != n) runs.push_back(n);
  }
  return runs;
}

// A private browser's processes may take a moment to go after the kill.
bool NoBrowserLeft(const std::string& tmpdir) {
  return e2e::NoBrowserLeft(tmpdir, 15s);
}

class EncoderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(EncoderPath().c_str(), X_OK), 0)
        << EncoderPath() << " is not built";
  }
  // Runs the encoder with its own TMPDIR and a launched browser unless
  // `extra` says otherwise; writes the output to out.webm.
  RunResult Encode(const std::vector<std::string>& images,
                   std::chrono::milliseconds pace = 0ms, Env extra = {}) {
    Env env = {{"VANTOR_PATH", "/usr/bin/chromium"},
               {"TMPDIR", tmp_.path()},
               {"OXL_BROWSER_WS_URL", ""}};
    for (auto& [k, v] : extra) env[k] = v;
    RunResult r = RunProcess({EncoderPath()}, env, images, pace);
    out_file_ = WriteFile(work_.path() + "/out.webm", r.out);
    return r;
  }
  const std::string& Output() const { return out_file_; }
  // Decoded in the file's own time base: in the one ffmpeg guesses from the
  // frame rate, two recorded frames a few milliseconds apart share a tick and
  // ffmpeg reports a non-monotonic dts that is not in the file.
  void ExpectDecodesCleanly() {
    RunResult r = RunProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", out_file_,
                              "-enc_time_base", "-1", "-f", "null", "-"},
                             {}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }

  TempDir tmp_{"oxl_e2e"};   // the encoder's TMPDIR
  TempDir work_{"oxl_e2e"};  // the test's own files
  std::string out_file_;
};

TEST_F(EncoderE2E, EncodesOneVP9TrackOfTheFirstFramesSize) {
  auto images = MakePNGs("color=c=red:s=320x240", 15);
  auto blue = MakePNGs("color=c=blue:s=640x480", 15);
  images.insert(images.end(), blue.begin(), blue.end());
  RunResult r = Encode(images);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Probe(Output()), "vp9,video,320,240\n");
  ExpectDecodesCleanly();
  // The larger frames are scaled into the first frame's canvas.
  auto colours = FrameColours(Output());
  ASSERT_FALSE(colours.empty());
  EXPECT_EQ(Nearest(colours.front()), "red");
  EXPECT_EQ(Nearest(colours.back()), "blue");
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

// The recorder must not stop before the last painted frame has been taken:
// every frame fed at a steady rate comes out, in order.
TEST_F(EncoderE2E, PacedColoursComeOutInOrderWithEveryFrame) {
  const char* colours[] = {"red", "lime", "blue", "yellow"};
  std::vector<std::string> images;
  for (const char* c : colours) {
    auto part = MakePNGs(std::string("color=c=") + c + kBusy1280x720, 6);
    images.insert(images.end(), part.begin(), part.end());
  }
  RunResult r = Encode(images, 33ms);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Probe(Output()), "vp9,video,1280,720\n");
  ExpectDecodesCleanly();
  auto frames = FrameColours(Output());
  EXPECT_EQ(frames.size(), images.size()) << letters(frames);
  EXPECT_EQ(colourRuns(frames),
            (std::vector<std::string>{"red", "lime", "blue", "yellow"}));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(Nearest(frames.back()), "yellow");
}

// Every frame of `file` decoded as it was recorded, alpha included (ffmpeg's
// default VP9 decoder drops it), to a 4x4 RGBA thumbnail. Each cell is the
// mean of its pixels in RGBA: scaled down as YUV first, a red of 255 came out
// as 230.
std::vector<std::array<RGBA, 16>> frameThumbnailsRGBA(const std::string& file) {
  RunResult r = RunProcess(
      {"/usr/bin/ffmpeg", "-v", "error", "-c:v", "libvpx-vp9", "-i", file,
       "-fps_mode", "passthrough", "-vf", "format=rgba,scale=4:4:flags=area",
       "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size() % 64, 0u);
  std::vector<std::array<RGBA, 16>> frames;
  for (size_t f = 0; f + 64 <= r.out.size(); f += 64) {
    std::array<RGBA, 16> cells;
    for (size_t i = 0; i < 64; ++i) {
      cells[i / 4][i % 4] = static_cast<uint8_t>(r.out[f + i]);
    }
    frames.push_back(cells);
  }
  return frames;
}

// Each frame is painted as it is, its transparency too, not over the one
// before: a frame of alpha 64 painted over itself came out with alpha 112,
// 148, 174, and over blue as an opaque purple.
TEST_F(EncoderE2E, EachFrameKeepsItsOwnColourAndAlpha) {
  struct Case {
    const char* name;
    const char* sources[2];  // lavfi sources of the two colours
    RGBA rgba[2];            // what they must decode as
    int tolerance;           // in levels, on each of R, G, B and A
  };
  const Case cases[] = {
      {"transparent red and opaque blue, with alpha channels",
       {"color=c=0xFF000040:s=320x240,format=rgba",
        "color=c=blue:s=320x240,format=rgba"},
       {RGBA{255, 0, 0, 64}, RGBA{0, 0, 255, 255}},
       3},
      {"opaque red and blue, without alpha channels",
       {"color=c=red:s=320x240", "color=c=blue:s=320x240"},
       // An opaque full red comes back from the video as 251.
       {RGBA{255, 0, 0, 255}, RGBA{0, 0, 255, 255}},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pngs;
    for (const char* source : c.sources) {
      auto one = MakePNGs(source, 1);
      ASSERT_EQ(one.size(), 1u) << source;
      pngs.push_back(one[0]);
    }
    // Runs of ten of each, so that a frame is painted over its own colour
    // and over the other.
    std::vector<std::string> images;
    std::string expected;
    for (int i = 0; i < 60; ++i) {
      images.push_back(pngs[i / 10 % 2]);
      expected += "ab"[i / 10 % 2];
    }
    RunResult r = Encode(images, 33ms);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string got;
    std::string wrong;
    const auto frames = frameThumbnailsRGBA(Output());
    for (size_t f = 0; f < frames.size(); ++f) {
      char letter = '?';
      for (int k = 0; k < 2 && letter == '?'; ++k) {
        bool all = true;
        for (const RGBA& cell : frames[f]) {
          all = all && NearRGBA(cell, c.rgba[k], c.tolerance);
        }
        if (all) letter = "ab"[k];
      }
      got += letter;
      if (letter == '?' && wrong.size() < 400) {
        const RGBA& px = frames[f][5];
        wrong += " frame " + std::to_string(f) + ": " + std::to_string(px[0]) +
                 "," + std::to_string(px[1]) + "," + std::to_string(px[2]) +
                 "," + std::to_string(px[3]);
      }
    }
    EXPECT_EQ(got, expected) << "a, b: the two colours; ?: neither" << wrong;
    EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
  }
}

// The recorder's live stream has no index to seek in, but the browser's
// <video> plays it to its end with each frame's own transparency.
TEST_F(EncoderE2E, TransparentVideoPlaysInTheBrowser) {
  RunResult r = Encode(MakeTransparentMix(6).images, 33ms);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
  OwnBrowser browser;
  ASSERT_TRUE(browser.Started());
  const VideoInBrowser v = WatchInBrowser(browser, Output(), {}, 1.0 / 30);
  ASSERT_EQ(v.error, "");
  EXPECT_EQ(v.width, 320);
  EXPECT_EQ(v.height, 240);
  ExpectPlaysTheMix(v);
}

TEST_F(EncoderE2E, InputWithoutImagesGivesNothing) {
  const std::vector<std::vector<std::string>> inputs = {
      {},
      {"not a png at all"},
      // A signature followed by a chunk that is not IHDR, and one cut short.
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIDAT", 16) +
           std::string(17, 'x'),
       std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    RunResult r = Encode(in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
  }
}

// A private browser for a test in this process, killed when it ends.
class InProcessBrowser {
 public:
  InProcessBrowser() : launched_(base::Error::New("not launched")) {
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string saved = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ::setenv("VANTOR_PATH", "/usr/bin/chromium", 1);
    launched_ = encoder::launchPrivateHeadlessVantor();
    if (old_tmp) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  ~InProcessBrowser() {
    if (launched_.ok()) launched_->process->Kill();
  }
  const base::Result<encoder::LaunchedBrowser>& launched() const {
    return launched_;
  }

 private:
  TempDir tmp_{"oxl_e2e"};
  base::Result<encoder::LaunchedBrowser> launched_;
};

// The pipeline in this process, with a launched browser and the
// browser-level connection to it, over its pipe.
class RecorderWithBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(owned_.launched().ok()) << owned_.launched().error().text();
    browser_ = owned_.launched()->browser;
  }
  void TearDown() override {
    if (browser_) (void)browser_->Close();
  }

  const base::Context ctx_ = base::Context::Background();
  InProcessBrowser owned_;
  std::shared_ptr<brpclient::Holder> browser_;
};

// Frames fed at a steady rate all come out, the last one too, and in order.
// Without waiting for the last requested frame before stopping, the
// recorder loses it.
TEST_F(RecorderWithBrowserTest, EveryPacedFrameIsRecorded) {
  TempDir work("oxl_e2e");
  base::Queue<encoder::FrameRecord> frames(encoder::kFrameQueueCapacity);
  auto enc = encoder::EncodeWebM(ctx_, browser_, "", frames);
  ASSERT_TRUE(enc.ok()) << enc.error().text();

  std::vector<std::string> images;
  for (const char* c : {"blue", "white", "red"}) {
    auto part = MakePNGs(std::string("color=c=") + c + kBusy1280x720, 10);
    images.insert(images.end(), part.begin(), part.end());
  }
  std::thread feeder([&] {
    for (const std::string& img : images) {
      auto owner = std::make_shared<std::string>(img);
      encoder::FrameRecord f;
      f.data = encoder::ByteView(
          owner, reinterpret_cast<const uint8_t*>(owner->data()),
          owner->size());
      f.metadata.deviceWidth = 1280;
      f.metadata.deviceHeight = 720;
      frames.Put(std::move(f));
      std::this_thread::sleep_for(33ms);
    }
    frames.Close();
  });
  std::string webm;
  while (auto c = enc->chunks.Take()) webm += *c;
  feeder.join();
  enc->engine.join();

  const std::string file = WriteFile(work.path() + "/out.webm", webm);
  EXPECT_EQ(Probe(file), "vp9,video,1280,720\n");
  auto colours = FrameColours(file);
  EXPECT_EQ(colours.size(), images.size()) << letters(colours);
  EXPECT_EQ(colourRuns(colours),
            (std::vector<std::string>{"blue", "white", "red"}));
}

// The page's messages, read straight off the binding: every chunk comes
// before the one message marked done, and nothing after it. The page's
// file reads are slowed down past the half second the page waits before it
// stops the recorder, as on a busy browser, so that reads are still running
// when the recorder stops: judging "done" by the recorder's state when a
// read ended marked such a chunk as the last one.
TEST_F(RecorderWithBrowserTest, OneDoneMessageComesAfterEveryChunk) {
  const base::Context& ctx = ctx_;
  auto created = browser_->CreateHiddenTarget(ctx, "about:blank");
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto tab = encoder::connectToTab(ctx, *browser_, "", created->targetId);
  ASSERT_TRUE(tab.ok()) << tab.error().text();
  ASSERT_FALSE((*tab)->Client->Runtime.Enable(ctx));
  ASSERT_FALSE((*tab)->Client->Runtime.AddBinding(ctx, {"sendWebMChunk"}));
  auto sub = (*tab)->Client->Runtime.BindingCalled(ctx);
  ASSERT_TRUE(sub.ok()) << sub.error().text();

  auto slow = (*tab)->Client->Runtime.Evaluate(ctx, {R"JS(
    window.FileReader = class extends FileReader {
      set onloadend(f) { super.onloadend = () => setTimeout(f, 700); }
    };)JS",
                                                     false});
  ASSERT_TRUE(slow.ok() && !slow->exceptionDetails);
  std::string script;
  ASSERT_FALSE(encoder::recorderScript().Render(
      {"sendWebMChunk", 100, 320, 240}, script));
  auto controller = (*tab)->Client->Runtime.Evaluate(ctx, {script, false});
  ASSERT_TRUE(controller.ok()) << controller.error().text();
  ASSERT_TRUE(controller->result.objectId);
  auto call = [&](std::string_view function, std::optional<std::string> arg) {
    brpclient::runtime::CallFunctionOnArgs args;
    args.functionDeclaration = std::string(function);
    args.objectId = *controller->result.objectId;
    if (arg) {
      brpclient::RawJSONWriter w;
      w.size_hint = arg->size();
      w.write = [text = *arg](std::string& out) { out.append(text); };
      args.arguments.push_back({std::move(w)});
    }
    return (*tab)->Client->Runtime.CallFunctionOn(ctx, args);
  };
  for (const std::string& png : MakePNGs("testsrc2=s=320x240", 20)) {
    std::string url = "\"data:image/png;base64,";
    encoder::AppendBase64(url, reinterpret_cast<const uint8_t*>(png.data()),
                          png.size());
    url += '"';
    ASSERT_TRUE(call(encoder::kAddFrameFunction, url).ok());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(call(encoder::kStopFunction, std::nullopt).ok());

  // Messages until three seconds have passed after the last one.
  std::vector<encoder::webmMessage> messages;
  for (;;) {
    auto [wait, cancel] = base::WithTimeout(ctx, 3s);
    const bool ready = (*sub)->WaitReady(wait.Done());
    cancel();
    if (!ready) break;
    auto ev = (*sub)->Recv();
    ASSERT_TRUE(ev.ok()) << ev.error().text();
    encoder::webmMessage m;
    ASSERT_TRUE(encoder::decodeWebMMessage(ev->payload, m))
        << ev->payload.substr(0, 80);
    messages.push_back(m);
  }
  ASSERT_GT(messages.size(), 2u);
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_FALSE(messages[i].Done)
        << "message " << i << " of " << messages.size();
  }
  EXPECT_TRUE(messages.back().Done);
  (void)(*tab)->Close();
  (void)browser_->Client->Target.CloseTarget(ctx, {created->targetId});
}

// --- Attached mode ---------------------------------------------------------

TEST_F(EncoderE2E, AttachedBrowserIsLeftRunningWithItsTabsClosed) {
  // Unthrottled like the browser the encoder launches itself.
  OwnBrowser browser({"--disable-background-timer-throttling",
                      "--disable-backgrounding-occluded-windows",
                      "--disable-renderer-backgrounding"});
  ASSERT_TRUE(browser.Started());
  RecordingProxy proxy(browser.port());
  const std::string addr =
      "ws://127.0.0.1:" + std::to_string(proxy.port()) + browser.path();

  RunResult r = Encode(MakePNGs("color=c=lime:s=320x240", 20), 0ms,
                       {{"OXL_BROWSER_WS_URL", addr}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Probe(Output()), "vp9,video,320,240\n");
  ExpectDecodesCleanly();

  // No browser of its own, and ours still runs.
  EXPECT_TRUE(BrowserProcesses(tmp_.path()).empty());
  EXPECT_TRUE(browser.Running());

  // Hidden targets are not listed by Target.getTargets: follow them through
  // the traffic instead.
  const std::set<std::string> created = proxy.Created();
  ASSERT_EQ(created.size(), 1u);
  const std::string id = *created.begin();
  EXPECT_TRUE(proxy.Closed().count(id)) << id;
  bool tab_connected = false;
  for (const auto& p : proxy.Paths()) {
    tab_connected |= p == "/devtools/page/" + id;
  }
  EXPECT_TRUE(tab_connected);
  nlohmann::json info =
      browser.Call("Target.getTargetInfo", {{"targetId", id}});
  EXPECT_TRUE(info.contains("error")) << info.dump();
}

}  // namespace
