// Sound beside the video: runs of the built oxl-encoder with OXL_AUDIO and
// the real browser, the audio decoded by ffmpeg and read by ffprobe,
// mkvinfo, mpv, GStreamer and the browser's <video>. The track holds the
// input's samples up to the video's end, a click lines up with its frame
// in both clocks, a pipe works as a file does, bad input fails in one line
// before any video is written, and a pool that loses the browser encoding
// the sound still writes it whole.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/page/base64.h"
#include "encoder/testing/e2e_support.h"
#include "encoder/testing/pool_support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

RunResult Tool(std::vector<std::string> argv) {
  return RunProcess(std::move(argv), {}, {}, 0ms, 180s);
}

// Makes an audio file with ffmpeg from a lavfi source.
void MakeAudio(const std::string& path, const std::string& source,
               std::vector<std::string> codec) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f",
                                   "lavfi",           "-i", source};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(path);
  RunResult r = Tool(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The first audio stream as ffmpeg decodes it, mixed to one channel.
std::vector<float> DecodedAudio(const std::string& file) {
  RunResult r = Tool({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-map",
                      "0:a:0", "-ac", "1", "-f", "f32le", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<float> out(r.out.size() / sizeof(float));
  std::memcpy(out.data(), r.out.data(), out.size() * sizeof(float));
  return out;
}

nlohmann::json Streams(const std::string& file) {
  RunResult r = Tool({"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-of",
                      "json", file});
  EXPECT_EQ(r.status, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  return j.is_object() ? j["streams"] : nlohmann::json::array();
}

// The video's frame times, in seconds.
std::vector<double> FrameTimes(const std::string& file) {
  RunResult r =
      Tool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
            "-show_entries", "frame=pts_time", "-of", "csv=p=0", file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<double> t;
  size_t at = 0;
  for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos;
       at = nl + 1) {
    t.push_back(std::atof(r.out.substr(at, nl - at).c_str()));
  }
  return t;
}

// Where the first sample louder than `level` lies, in samples; -1: none.
int64_t Onset(const std::vector<float>& s, float level) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > level) return static_cast<int64_t>(i);
  }
  return -1;
}

class Sound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    ASSERT_EQ(::access(EncoderPath().c_str(), X_OK), 0)
        << EncoderPath() << " is not built";
    for (const char* tool :
         {"/usr/bin/ffmpeg", "/usr/bin/ffprobe", "/usr/bin/mkvinfo",
          "/usr/bin/mpv", "/usr/bin/gst-launch-1.0"}) {
      ASSERT_EQ(::access(tool, X_OK), 0)
          << tool << " is missing: scripts/setup.sh installs it";
    }
  }
  Env BaseEnv() const {
    return {{"VANTOR_PATH", "/usr/bin/chromium"},
            {"TMPDIR", tmp_.path()},
            {"OXL_BROWSER_WS_URL", ""},
            {"OXL_BITRATE", ""},
            {"OXL_AUDIO_BITRATE", ""}};
  }
  std::string Path(const std::string& name) const {
    return work_.path() + "/" + name;
  }
  // Runs the encoder through bash (so that OXL_AUDIO may be a process
  // substitution, `audio` given as bash text), standard output into
  // out.webm, a file or through a pipe.
  // `wait`: how long the encoder is given to start before the first frame,
  // so that it reads each frame as it comes.
  RunResult Encode(const std::vector<std::string>& images, Env env,
                   const std::string& audio, bool to_file,
                   std::chrono::milliseconds pace = 0ms,
                   std::chrono::milliseconds wait = 0ms) {
    const std::string out = Path("out.webm");
    std::remove(out.c_str());
    SpawnOptions o;
    o.env = std::move(env);
    const std::string sink = to_file ? "> \"$1\"" : "| cat > \"$1\"";
    Child enc({"/bin/bash", "-c", "OXL_AUDIO=" + audio + " \"$0\" " + sink,
               EncoderPath(), out},
              o);
    std::this_thread::sleep_for(wait);
    enc.Feed(images, pace);
    RunResult r = enc.Wait(240s);
    EXPECT_FALSE(r.hung);
    EXPECT_TRUE(BrowserProcesses(tmp_.path()).empty());
    return r;
  }

  TempDir tmp_{"oxl_sound"};
  TempDir work_{"oxl_sound_work"};
};

// Each input's samples are in the track up to the video's end, as many as
// it had (within a millisecond); the track says what a decoder needs.
TEST_F(Sound, TheTrackHoldsTheInputsSamples) {
  struct Case {
    const char* name;
    std::string audio;  // OXL_AUDIO, as bash reads it
    double seconds;     // of the input's sound
    int channels;       // in the track
    bool to_file;
    const char* clock;  // OXL_FRAME_RATE or arrival
  };
  MakeAudio(Path("s16.wav"), "sine=f=440:d=2.5:r=48000",
            {"-ac", "2", "-c:a", "pcm_s16le"});
  MakeAudio(Path("f32_44k.wav"), "sine=f=300:d=4:r=44100",
            {"-ac", "1", "-c:a", "pcm_f32le"});
  MakeAudio(Path("surround.flac"), "sine=f=500:d=2:r=48000",
            {"-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0"});
  MakeAudio(Path("music.mp3"), "sine=f=700:d=1.7:r=44100", {"-ac", "2"});
  const Case cases[] = {
      {"WAV 16-bit stereo, shorter than the video, to a file", Path("s16.wav"),
       2.5, 2, true, "30"},
      {"WAV float mono at 44.1 kHz, longer than the video, to a pipe",
       Path("f32_44k.wav"), 4, 1, false, "30"},
      {"ffmpeg's WAV from a pipe",
       "<(/usr/bin/ffmpeg -nostdin -v error -f lavfi -i "
       "sine=f=440:d=2.2:r=48000 -ac 2 "
       "-f wav -)",
       2.2, 2, true, "30"},
      {"ffmpeg's WAV through a named FIFO",
       "$(mkfifo " + Path("wav.fifo") +
           "; /usr/bin/ffmpeg -nostdin -v error -f lavfi -i "
           "sine=f=440:d=1.6:r=48000 -ac 2 -f wav -y " +
           Path("wav.fifo") + " > /dev/null 2>&1 & echo " + Path("wav.fifo") +
           ")",
       1.6, 2, true, "30"},
      {"FLAC 5.1, mixed down to stereo", Path("surround.flac"), 2, 2, true,
       "30"},
      {"MP3 on arrival times", Path("music.mp3"), 1.7, 2, true, "arrival"},
  };
  const std::vector<std::string> images =
      MakePNGs("testsrc2=s=160x120:r=30", 90);  // 3 s at 30 fps
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = BaseEnv();
    const bool arrival = std::string(c.clock) == "arrival";
    env[arrival ? "OXL_TIMESTAMPS" : "OXL_FRAME_RATE"] =
        arrival ? "arrival" : c.clock;
    RunResult r = Encode(images, env, c.audio, c.to_file, arrival ? 33ms : 0ms);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = Path("out.webm");
    const nlohmann::json streams = Streams(out);
    ASSERT_EQ(streams.size(), 2u) << streams;
    EXPECT_EQ(streams[1].value("codec_name", ""), "opus");
    EXPECT_EQ(streams[1].value("sample_rate", ""), "48000");
    EXPECT_EQ(streams[1].value("channels", 0), c.channels);
    EXPECT_EQ(FrameTimes(out).size(), images.size());
    // The video ends with its last frame's slot.
    const std::vector<double> times = FrameTimes(out);
    ASSERT_GE(times.size(), 2u);
    const double video_end =
        arrival ? times.back() + (times.back() - times[times.size() - 2]) : 3.0;
    const double want = std::min(c.seconds, video_end) * 48000;
    const std::vector<float> decoded = DecodedAudio(out);
    EXPECT_NEAR(static_cast<double>(decoded.size()), want, 48)
        << "video ends at " << video_end << " s";

    // The last packet always runs past the end, which its padding cuts.
    RunResult info = Tool({"/usr/bin/mkvinfo", "-v", "-v", out});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Codec-inherent delay: 00:00:00.006500000"),
              std::string::npos);
    EXPECT_NE(info.out.find("Seek pre-roll: 00:00:00.080000000"),
              std::string::npos);
    EXPECT_NE(info.out.find("Discard padding: "), std::string::npos);
    RunResult mpv =
        Tool({"/usr/bin/mpv", "--no-config", "--vo=null", "--ao=null",
              "--untimed", "--msg-level=all=warn", out});
    EXPECT_EQ(mpv.status, 0) << mpv.out << mpv.err;
    EXPECT_EQ(mpv.out + mpv.err, "");
    RunResult gst = Tool({"/usr/bin/gst-launch-1.0",
                          "-q",
                          "filesrc",
                          "location=" + out,
                          "!",
                          "matroskademux",
                          "name=d",
                          "d.audio_0",
                          "!",
                          "queue",
                          "!",
                          "opusdec",
                          "!",
                          "fakesink",
                          "d.video_0",
                          "!",
                          "queue",
                          "!",
                          "vp9dec",
                          "!",
                          "fakesink"});
    EXPECT_EQ(gst.status, 0) << gst.out << gst.err;
    EXPECT_EQ(gst.err.find("WARN"), std::string::npos) << gst.err;
  }
}

// A click at 2.000 s of the sound comes out at 2.000 s of the video's
// clock, at a frame rate and on arrival times (the white frame fed 2 s
// after the first, to an encoder that has started and reads each frame as
// it is written). At a frame rate the white frame is there too. On arrival
// times the white frame is when it was read, which a loaded machine makes
// late by however long the feeder overslept: it is checked only not to be
// early.
TEST_F(Sound, AClickLinesUpWithItsFrame) {
  MakeAudio(Path("click.wav"),
            "aevalsrc=if(between(t\\,2\\,2.002)\\,0.9\\,0):s=48000:d=4",
            {"-ac", "2", "-c:a", "pcm_s16le"});
  const std::string black = MakePNGs("color=c=black:s=64x64", 1)[0];
  const std::string white = MakePNGs("color=c=white:s=64x64", 1)[0];
  for (bool arrival : {false, true}) {
    SCOPED_TRACE(arrival ? "arrival" : "30 fps");
    std::vector<std::string> images;
    Env env = BaseEnv();
    std::chrono::milliseconds pace = 0ms;
    if (arrival) {
      env["OXL_TIMESTAMPS"] = "arrival";
      images = {black, white, black};
      pace = 2000ms;
    } else {
      env["OXL_FRAME_RATE"] = "30";
      for (int i = 0; i < 90; ++i) images.push_back(i == 60 ? white : black);
    }
    RunResult r = Encode(images, env, Path("click.wav"), true, pace, 1500ms);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = Path("out.webm");
    const std::vector<double> times = FrameTimes(out);
    ASSERT_EQ(times.size(), images.size());
    const double white_at = arrival ? times[1] : times[60];
    const int64_t click = Onset(DecodedAudio(out), 0.3f);
    ASSERT_GE(click, 0);
    const double click_at = static_cast<double>(click) / 48000;
    EXPECT_NEAR(click_at, 2.0, 0.005);
    if (arrival) {
      EXPECT_GE(white_at, 1.995);
    } else {
      EXPECT_NEAR(white_at, 2.0, 0.005);
    }
  }
}

// A sound that stalls (a pipe that stays open and silent after 1 s of
// samples) holds the video 10 s at most: its track then ends with one
// warning, and every frame is written.
TEST_F(Sound, AStalledSoundEndsItsTrackAndTheVideoGoesOn) {
  MakeAudio(Path("tone.wav"), "sine=f=440:d=5:r=48000",
            {"-ac", "2", "-c:a", "pcm_s16le"});
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "30";
  const std::vector<std::string> images =
      MakePNGs("testsrc2=s=64x64:r=30", 120);  // 4 s
  // The header (44 bytes) and 1 s of stereo 16-bit samples.
  RunResult r = Encode(images, env,
                       "<(head -c " + std::to_string(44 + 48000 * 4) + " " +
                           Path("tone.wav") + "; exec 2> /dev/null; sleep 40)",
                       true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("did not come in time; its track ends at"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  const std::string out = Path("out.webm");
  EXPECT_EQ(FrameTimes(out).size(), images.size());
  // The track ends with the packets that came: the second of samples less
  // what the browser's encoder still held, unflushed (about 107 ms here).
  const double got = static_cast<double>(DecodedAudio(out).size()) / 48000;
  EXPECT_GT(got, 0.8);
  EXPECT_LE(got, 1.0);
}

// Bad input ends the run before any video is written, in one line: a
// setting's fault with 2, the file's with 1.
TEST_F(Sound, BadInputFailsInOneLine) {
  WriteFile(Path("broken.wav"),
            std::string("RIFF\x10\0\0\0WAVEfmt \x02\0\0\0xx", 22));
  WriteFile(Path("noise.ogg"), std::string(5000, 'q'));
  WriteFile(Path("big.mp3"), std::string((12 << 20) + 1, 'x'));
  struct Case {
    const char* name;
    Env env;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"the recorder's mode",
       {{"OXL_AUDIO", Path("broken.wav")}},
       2,
       "OXL_AUDIO needs OXL_FRAME_RATE or OXL_TIMESTAMPS"},
      {"a path that does not open",
       {{"OXL_FRAME_RATE", "30"}, {"OXL_AUDIO", Path("none.wav")}},
       2,
       "cannot open OXL_AUDIO " + Path("none.wav")},
      {"a bitrate out of range",
       {{"OXL_FRAME_RATE", "30"},
        {"OXL_AUDIO", Path("broken.wav")},
        {"OXL_AUDIO_BITRATE", "1M"}},
       2,
       "invalid OXL_AUDIO_BITRATE"},
      {"a broken WAV header",
       {{"OXL_FRAME_RATE", "30"}, {"OXL_AUDIO", Path("broken.wav")}},
       1,
       "audio " + Path("broken.wav") + ": "},
      {"a file over the limit",
       {{"OXL_FRAME_RATE", "30"}, {"OXL_AUDIO", Path("big.mp3")}},
       1,
       "pass it as WAV"},
      {"a file the browser cannot decode",
       {{"OXL_FRAME_RATE", "30"}, {"OXL_AUDIO", Path("noise.ogg")}},
       1,
       "audio " + Path("noise.ogg") + ": EncodingError"},
  };
  const std::vector<std::string> images = MakePNGs("testsrc2=s=64x64:r=30", 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = BaseEnv();
    for (const auto& [k, v] : c.env) env[k] = v;
    RunResult r = RunProcess({EncoderPath()}, env, images, 0ms, 120s);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "") << "no video is written";
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(BrowserProcesses(tmp_.path()).empty());
  }
}

// A pool whose browser that encodes the sound is killed mid-run: another
// takes the sound over from the first packet not received, and the track
// still holds every sample, with no gap at the join. The isolated browser
// starts alone (the other's connection is held back 5 s), so it holds the
// sound, and is killed at 4 s, while the input waits.
TEST_F(Sound, APoolThatLosesTheSoundsBrowserKeepsEverySample) {
  const std::vector<std::string> flags = {
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding"};
  OwnBrowser b(flags);
  IsolatedBrowser isolated(flags);
  ASSERT_TRUE(b.Started() && isolated.Started());
  HeldBackRelay held(b.port(), 5);
  ASSERT_TRUE(held.Started());
  MakeAudio(Path("tone.wav"), "sine=f=440:d=20:r=48000",
            {"-ac", "2", "-c:a", "pcm_s16le"});
  const std::vector<std::string> images =
      MakePNGs("testsrc2=s=64x64:r=30", 600);  // 20 s
  std::string first, rest;
  for (size_t i = 0; i < images.size(); ++i)
    (i < 45 ? first : rest) += images[i];
  WriteFile(Path("first.png"), first);
  WriteFile(Path("rest.png"), rest);
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "30";
  env["OXL_ENCODERS"] = "2";
  env["OXL_AUDIO"] = Path("tone.wav");
  env["OXL_BROWSER_WS_URL"] = isolated.Address() +
                              " ws://127.0.0.1:" + std::to_string(held.port()) +
                              b.path();
  SpawnOptions o;
  o.env = env;
  o.in = Stdin::kClosed;
  Child enc({"/bin/sh", "-c",
             "(cat \"$1/first.png\"; sleep 8; cat \"$1/rest.png\") | \"$0\" > "
             "\"$1/out.webm\"",
             EncoderPath(), work_.path()},
            o);
  std::this_thread::sleep_for(4s);
  isolated.Kill();
  RunResult r = enc.Wait(240s);
  ASSERT_FALSE(r.hung);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("webm encoder: browser"), std::string::npos) << r.err;
  const std::string out = Path("out.webm");
  EXPECT_EQ(FrameTimes(out).size(), images.size());
  const std::vector<float> decoded = DecodedAudio(out);
  EXPECT_NEAR(static_cast<double>(decoded.size()), 20.0 * 48000, 48);
  // No window of 10 ms is silent: the tone (at lavfi's 1/8, an RMS of
  // 0.088) goes on through the join.
  for (size_t at = 480; at + 480 < decoded.size(); at += 480) {
    double sum = 0;
    for (size_t i = at; i < at + 480; ++i) sum += decoded[i] * decoded[i];
    ASSERT_GT(std::sqrt(sum / 480), 0.05)
        << "quiet at " << static_cast<double>(at) / 48000 << " s";
  }
}

// The browser's <video> seeks in a file with sound and plays the sound.
TEST_F(Sound, TheBrowsersVideoSeeksAndPlaysTheSound) {
  MakeAudio(Path("tone.wav"), "sine=f=440:d=4:r=48000",
            {"-ac", "2", "-c:a", "pcm_s16le"});
  Env env = BaseEnv();
  env["OXL_FRAME_RATE"] = "30";
  RunResult r = Encode(MakePNGs("testsrc2=s=160x120:r=30", 120), env,
                       Path("tone.wav"), true);
  ASSERT_EQ(r.status, 0) << r.err;
  OwnBrowser browser({"--autoplay-policy=no-user-gesture-required"});
  ASSERT_TRUE(browser.Started());
  const std::string script = R"JS(
(async (b64) => {
  const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const v = document.createElement('video');
  v.src = URL.createObjectURL(new Blob([bytes], {type: 'video/webm'}));
  document.body.appendChild(v);
  const once = (what) => new Promise((resolve, reject) => {
    v.addEventListener(what, resolve, {once: true});
    v.addEventListener('error', () => reject(String(v.error && v.error.message)),
                       {once: true});
  });
  await once('loadedmetadata');
  v.currentTime = 2.5;
  await once('seeked');
  const seekedTo = v.currentTime;
  await v.play();
  await once('ended');
  return {duration: v.duration, seekedTo, audio: v.webkitAudioDecodedByteCount,
          video: v.webkitVideoDecodedByteCount};
}))JS";
  const nlohmann::json got = browser.Evaluate(
      script + "(" +
      nlohmann::json(encoder::Base64Encode(ReadFile(Path("out.webm")))).dump() +
      ")");
  ASSERT_TRUE(got.is_object()) << got;
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_NEAR(got.value("duration", 0.0), 4.0, 0.05) << got;
  EXPECT_NEAR(got.value("seekedTo", 0.0), 2.5, 0.05) << got;
  EXPECT_GT(got.value("audio", 0), 0) << got;
  EXPECT_GT(got.value("video", 0), 0) << got;
}

}  // namespace
