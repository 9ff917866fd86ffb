// Frames taken out of files another muxer wrote and muxed again by ours,
// read by real consumers.
//
// VP9 with alpha: ffprobe sees the alpha and ffmpeg decodes the same
// pixels, alpha included, as from the original. The fixture is six 32x32
// frames, key frames at 0 and 0.3 s, whose alpha varies across the picture
// and over time, made with
//   ffmpeg -f lavfi -i testsrc=s=32x32:r=10:d=0.6
//     -vf
//     "format=yuva420p,geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='X*8+N*20'"
//     \ -c:v libvpx-vp9 -pix_fmt yuva420p -g 3 -b:v 100k -cpu-used 8 out.webm
//
// AV1: six 64x48 frames, key frames at 0 and 0.3 s, made with
//   ffmpeg -f lavfi -i testsrc=s=64x48:r=10:d=0.6 -c:v libaom-av1
//     -cpu-used 8 -g 3 -b:v 100k -pix_fmt yuv420p out.webm
// handed to ours as the browser's encoder hands them over (a temporal
// delimiter first), one key frame without its sequence header. ffprobe and
// ffmpeg read our file as the original, and our av1C is ffmpeg's own.
//
// Opus beside VP9 and AV1: ffmpeg encodes a sine with libopus into WebM and
// a test picture into VP9 while the test runs, and ours muxes their packets
// together, and with the AV1 fixture's. ffprobe sees the track, mkvinfo its
// delay, pre-roll and padding, and ffmpeg decodes exactly the samples up to the
// end: the input's, or the video's when the audio runs longer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/webm/av1.h"
#include "encoder/webm/ebml.h"
#include "encoder/webm/muxer.h"
#include "encoder/webm/testing/ebml_walk.h"
#include "encoder/webm/testing/memory_output.h"

namespace encoder::webm {
namespace {

using testing::Children;
using testing::Element;

struct Taken {
  int64_t us;
  bool key;
  std::string data, alpha;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The frames of a one-track WebM whose clock is in milliseconds.
std::vector<Taken> takeFrames(const std::string& b) {
  std::vector<Taken> out;
  auto kids = [&](const Element& e) {
    auto c = Children(b, e.data, e.data + e.size);
    EXPECT_TRUE(c) << std::hex << e.id;
    return c.value_or(std::vector<Element>{});
  };
  auto top = Children(b, 0, b.size());
  EXPECT_TRUE(top && top->size() == 2);
  if (!top || top->size() != 2) return out;
  for (const Element& s : kids((*top)[1])) {
    if (s.id == kInfo) {
      for (const Element& f : kids(s)) {
        if (f.id == kTimecodeScale) {
          EXPECT_EQ(testing::Uint(b, f), 1000000u);
        }
      }
    }
    if (s.id != kCluster) continue;
    int64_t cluster_ms = 0;
    for (const Element& c : kids(s)) {
      if (c.id == kTimecode)
        cluster_ms = static_cast<int64_t>(testing::Uint(b, c));
      const bool simple = c.id == kSimpleBlock;
      if (!simple && c.id != kBlockGroup) continue;
      Taken t{0, simple, "", ""};
      auto block = [&](const Element& e) {
        const auto off =
            static_cast<int16_t>((static_cast<uint8_t>(b[e.data + 1]) << 8) |
                                 static_cast<uint8_t>(b[e.data + 2]));
        t.us = (cluster_ms + off) * 1000;
        if (simple) t.key = (static_cast<uint8_t>(b[e.data + 3]) & 0x80) != 0;
        t.data = b.substr(e.data + 4, e.size - 4);
      };
      if (simple) {
        block(c);
      } else {
        t.key = true;
        for (const Element& g : kids(c)) {
          if (g.id == kBlock) block(g);
          if (g.id == kReferenceBlock) t.key = false;
          if (g.id != kBlockAdditions) continue;
          for (const Element& more : kids(g)) {
            for (const Element& m : kids(more)) {
              if (m.id == kBlockAdditional) t.alpha = b.substr(m.data, m.size);
            }
          }
        }
      }
      out.push_back(t);
    }
  }
  return out;
}

// Standard output of a shell command; empty when it fails.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) out.clear();
  return out;
}

std::string decodeRgba(const std::string& path) {
  return run("/usr/bin/ffmpeg -v error -c:v libvpx-vp9 -i " + path +
             " -pix_fmt rgba -f rawvideo -");
}

TEST(MuxerAlpha, FfmpegDecodesTheAlphaOfOurStream) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0 ||
      ::access("/usr/bin/ffprobe", X_OK) != 0) {
    // A consumer test that skipped would pass without checking anything.
    GTEST_FAIL() << "needs /usr/bin/ffmpeg and /usr/bin/ffprobe "
                    "(scripts/setup.sh installs them)";
  }
  const std::string src = std::string(OXL_TESTDATA) + "/alpha_vp9_32x32.webm";
  const std::vector<Taken> frames = takeFrames(readFile(src));
  ASSERT_EQ(frames.size(), 6u);
  for (const Taken& f : frames) ASSERT_FALSE(f.alpha.empty()) << f.us;
  ASSERT_TRUE(frames[0].key && !frames[1].key && frames[3].key);

  const std::string want = decodeRgba(src);
  ASSERT_EQ(want.size(), 6u * 32 * 32 * 4);
  bool see_through = false;
  for (size_t i = 3; i < want.size(); i += 4) see_through |= want[i] != '\xFF';
  ASSERT_TRUE(see_through) << "the fixture's alpha is opaque";

  for (const bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "live");
    char path[] = "/tmp/oxl_alpha_XXXXXX.webm";
    const int fd = ::mkstemps(path, 5);
    ASSERT_GE(fd, 0);
    struct Remove {
      int fd;
      const char* p;
      ~Remove() { ::unlink(p); }
    } remove_at_end{fd, path};
    {
      // A pipe's stream, written to a file all the same.
      testing::MemoryOutput live(false);
      FdOutput file(fd);
      Output& out = seekable ? static_cast<Output&>(file) : live;
      ASSERT_EQ(out.Seekable(), seekable);
      Muxer m(out, {32, 32, 100'000'000, std::nullopt, /*alpha=*/true});
      for (const Taken& f : frames) {
        ASSERT_FALSE(m.AddFrame({f.us, f.key, f.data, f.alpha}));
      }
      ASSERT_FALSE(m.Finish(600'000));
      if (!seekable) {
        ASSERT_FALSE(file.Write(live.bytes));
      }
    }
    EXPECT_EQ(run("/usr/bin/ffprobe -v error -show_entries "
                  "stream_tags=alpha_mode -of csv=p=0 " +
                  std::string(path)),
              "1\n");
    // A packet's flags, K for a key frame, start its line; the lines
    // between are its side data, the alpha frame.
    std::string keys;
    std::istringstream lines(run(
        "/usr/bin/ffprobe -v error -show_entries packet=flags -of csv=p=0 " +
        std::string(path)));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) keys.push_back(line[0]);
    }
    EXPECT_EQ(keys, "K__K__");
    EXPECT_TRUE(decodeRgba(path) == want) << "decoded pixels differ";
  }
}

// The CodecPrivate of a one-track WebM's track; empty when there is none.
std::string codecPrivate(const std::string& b) {
  auto top = Children(b, 0, b.size());
  if (!top || top->size() != 2) return "";
  const Element& seg = (*top)[1];
  for (const Element& s : Children(b, seg.data, seg.data + seg.size)
                              .value_or(std::vector<Element>{})) {
    if (s.id != kTracks) continue;
    for (const Element& t : Children(b, s.data, s.data + s.size)
                                .value_or(std::vector<Element>{})) {
      for (const Element& f : Children(b, t.data, t.data + t.size)
                                  .value_or(std::vector<Element>{})) {
        if (f.id == kCodecPrivate) return b.substr(f.data, f.size);
      }
    }
  }
  return "";
}

TEST(MuxerAV1, FfprobeAndFfmpegReadOurStreamAsTheOriginal) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0 ||
      ::access("/usr/bin/ffprobe", X_OK) != 0) {
    GTEST_FAIL() << "needs /usr/bin/ffmpeg and /usr/bin/ffprobe "
                    "(scripts/setup.sh installs them)";
  }
  const std::string src = std::string(OXL_TESTDATA) + "/av1_64x48.webm";
  const std::string original = readFile(src);
  std::vector<Taken> frames = takeFrames(original);
  ASSERT_EQ(frames.size(), 6u);
  ASSERT_TRUE(frames[0].key && !frames[1].key && frames[3].key);
  auto header = av1::SequenceHeader(frames[0].data);
  ASSERT_TRUE(header.ok() && !header->empty());
  const std::string delimiter("\x12\x00", 2);
  std::vector<std::string> units;
  for (const Taken& f : frames) units.push_back(delimiter + f.data);
  // The second key frame comes without its sequence header.
  if (auto h = av1::SequenceHeader(frames[3].data); h.ok() && !h->empty()) {
    const size_t at = frames[3].data.find(*h);
    units[3] = delimiter + frames[3].data.substr(0, at) +
               frames[3].data.substr(at + h->size());
  }

  char path[] = "/tmp/oxl_av1_XXXXXX.webm";
  const int fd = ::mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  struct Remove {
    const char* p;
    ~Remove() { ::unlink(p); }
  } remove_at_end{path};
  {
    FdOutput file(fd);
    TrackInfo track{64, 48, 100'000'000};
    track.codec = VideoCodec::kAV1;
    Muxer m(file, track);
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_FALSE(m.AddFrame({frames[i].us, frames[i].key, units[i]}));
    }
    ASSERT_FALSE(m.Finish(600'000));
  }
  ::close(fd);
  const std::string ours = readFile(path);
  EXPECT_EQ(codecPrivate(ours), codecPrivate(original));
  ASSERT_EQ(codecPrivate(ours).substr(4), std::string(*header));
  // Blocks carry no temporal delimiter; key frames carry the header.
  for (const Taken& f : takeFrames(ours)) {
    auto obus = av1::SplitObus(f.data);
    ASSERT_TRUE(obus.ok()) << f.us;
    EXPECT_NE(obus->front().type, av1::kTemporalDelimiter) << f.us;
    if (f.key) {
      EXPECT_EQ(obus->front().type, av1::kSequenceHeader) << f.us;
    }
  }
  const std::string probe =
      "/usr/bin/ffprobe -v error -show_entries "
      "stream=codec_name,profile,width,height:format=duration:packet=pts_"
      "time,flags -of csv=p=0 ";
  EXPECT_EQ(run(probe + path), run(probe + src));
  EXPECT_NE(run(probe + path).find("av1,Main,64,48"), std::string::npos);
  const std::string decode =
      "/usr/bin/ffmpeg -v error -c:v libdav1d -i %s -f framemd5 -";
  auto md5s = [&](const std::string& file) {
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, decode.c_str(), file.c_str());
    return run(cmd);
  };
  const std::string want = md5s(src);
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n') > 6, true) << want;
  EXPECT_EQ(md5s(path), want);
}

TEST(MuxerAudio, ConsumersReadTheOpusTrackBesideTheVideo) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0 ||
      ::access("/usr/bin/ffprobe", X_OK) != 0) {
    GTEST_FAIL() << "needs /usr/bin/ffmpeg and /usr/bin/ffprobe "
                    "(scripts/setup.sh installs them)";
  }
  if (run("/usr/bin/ffmpeg -hide_banner -encoders").find(" libopus ") ==
      std::string::npos) {
    GTEST_FAIL() << "needs an ffmpeg with libopus to make the Opus packets";
  }
  const bool mkvinfo = ::access("/usr/bin/mkvinfo", X_OK) == 0;
  char dir_template[] = "/tmp/oxl_opus_XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir_template));
  const std::string dir = dir_template;
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove_at_end{dir};

  // 1.5 s at 10 fps, key frames at 0 and 1 s.
  ASSERT_EQ(run("/usr/bin/ffmpeg -v error -f lavfi -i "
                "testsrc=s=64x48:r=10:d=1.5 -c:v libvpx-vp9 -g 10 -cpu-used 8 "
                "-b:v 100k -f webm " +
                dir + "/video.webm && echo ok"),
            "ok\n");
  const std::vector<Taken> frames = takeFrames(readFile(dir + "/video.webm"));
  ASSERT_EQ(frames.size(), 15u);
  ASSERT_TRUE(frames[0].key && frames[10].key);
  // The AV1 fixture's 0.6 s, as the browser's encoder hands them over.
  std::vector<Taken> av1_frames =
      takeFrames(readFile(std::string(OXL_TESTDATA) + "/av1_64x48.webm"));
  ASSERT_EQ(av1_frames.size(), 6u);
  for (Taken& f : av1_frames) f.data = std::string("\x12\x00", 2) + f.data;

  struct Case {
    const char* name;
    bool av1;
    const char* seconds;
    int64_t samples;  // at 48 kHz, after decoding
    int64_t discard_padding_ns;
  };
  const Case cases[] = {
      // 62 packets of 960 hold the pre-skip's 312 and 59,040: 168 left.
      {"shorter than the video", false, "1.23", 59'040, 3'500'000},
      // Cut at 1.5 s: the packet from 1493.5 ms runs 13.5 ms past it.
      {"longer than the video", false, "1.7", 72'000, 13'500'000},
      // Cut at 0.6 s, as the one above at 1.5 s.
      {"beside AV1", true, "1.23", 28'800, 13'500'000},
  };
  for (const Case& c : cases) {
    const std::vector<Taken>& video_frames = c.av1 ? av1_frames : frames;
    const int64_t video_end_us = c.av1 ? 600'000 : 1'500'000;
    const std::string audio_file = dir + "/audio.webm";
    ASSERT_EQ(run("/usr/bin/ffmpeg -v error -y -f lavfi -i "
                  "sine=frequency=440:sample_rate=48000:duration=" +
                  std::string(c.seconds) +
                  " -ac 2 -c:a libopus -b:a 64k -frame_duration 20 -f webm " +
                  audio_file + " && echo ok"),
              "ok\n");
    const std::string audio_webm = readFile(audio_file);
    const std::string head = codecPrivate(audio_webm);
    ASSERT_EQ(head.size(), 19u);
    const int64_t pre_skip =
        static_cast<uint8_t>(head[10]) | (static_cast<uint8_t>(head[11]) << 8);
    const std::vector<Taken> packets = takeFrames(audio_webm);
    const int64_t input = static_cast<int64_t>(std::stod(c.seconds) * 48000);
    // The encoder's packets hold the pre-skip and the input, no more.
    ASSERT_EQ(static_cast<int64_t>(packets.size()),
              (pre_skip + input + 959) / 960);
    const int64_t padding_ns =
        (static_cast<int64_t>(packets.size()) * 960 - pre_skip - input) *
        1'000'000'000 / 48000;
    for (const bool seekable : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (seekable ? " seekable" : " live"));
      const std::string path =
          dir + (seekable ? "/seekable.webm" : "/live.webm");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      {
        testing::MemoryOutput live(false);
        FdOutput file(fd);
        Output& out = seekable ? static_cast<Output&>(file) : live;
        TrackInfo track{64, 48, 100'000'000};
        if (c.av1) track.codec = VideoCodec::kAV1;
        track.audio = AudioTrack{head};
        Muxer m(out, track);
        // The audio ahead of the video, as the contract allows.
        for (size_t i = 0; i < packets.size(); ++i) {
          ASSERT_FALSE(m.AddAudio(
              {static_cast<int64_t>(i) * 20'000, packets[i].data, 20'000}));
        }
        ASSERT_FALSE(m.EndAudio(padding_ns));
        for (const Taken& f : video_frames) {
          ASSERT_FALSE(m.AddFrame({f.us, f.key, f.data}));
        }
        ASSERT_FALSE(m.Finish(video_end_us));
        EXPECT_EQ(m.frames(), static_cast<int64_t>(video_frames.size()));
        if (!seekable) {
          ASSERT_FALSE(file.Write(live.bytes));
        }
      }
      ::close(fd);
      const std::string probe =
          "/usr/bin/ffprobe -v error -show_entries "
          "stream=codec_name,sample_rate,channels -of csv=p=0 -select_streams ";
      EXPECT_EQ(run(probe + "a " + path), "opus,48000,2\n");
      EXPECT_EQ(run(probe + "v " + path), c.av1 ? "av1\n" : "vp9\n");
      const std::string pcm = run("/usr/bin/ffmpeg -v error -i " + path +
                                  " -map 0:a -f s16le -ac 2 -");
      const auto samples = static_cast<int64_t>(pcm.size() / 4);
      EXPECT_NEAR(samples, c.samples, 48) << "samples decoded";
      const std::string video = run(std::string("/usr/bin/ffmpeg -v error ") +
                                    (c.av1 ? "-c:v libdav1d " : "") + "-i " +
                                    path + " -map 0:v -f framemd5 -");
      std::istringstream lines(video);
      int decoded = 0;
      for (std::string line; std::getline(lines, line);) {
        decoded += !line.empty() && line[0] != '#';
      }
      EXPECT_EQ(decoded, static_cast<int>(video_frames.size()))
          << "video frames decoded";
      if (!mkvinfo) continue;
      const std::string info = run("/usr/bin/mkvinfo -v " + path);
      EXPECT_NE(info.find("Codec-inherent delay: 00:00:00.006500000"),
                std::string::npos);
      EXPECT_NE(info.find("Seek pre-roll: 00:00:00.080000000"),
                std::string::npos);
      EXPECT_NE(info.find("Discard padding: " +
                          std::to_string(c.discard_padding_ns) + "\n"),
                std::string::npos)
          << info.substr(info.size() > 2000 ? info.size() - 2000 : 0);
    }
  }
  if (!mkvinfo) {
    GTEST_FAIL() << "needs /usr/bin/mkvinfo (mkvtoolnix) for the track's "
                    "delay, pre-roll and padding";
  }
}

}  // namespace
}  // namespace encoder::webm
