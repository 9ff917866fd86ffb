/*
 * Tests drive an AudioFeed the way pages and the muxer do, over small files written to /tmp, and
 * check refused audio files as well. The WAV helpers give every frame a value equal to its own
 * index, so an answer shows by its first or last sample which frames it carries. A WAV is read on
 * the feed's own thread, so answers that depend on it are polled with Eventually. Claim comes
 * before PCM, File or Pace, since those answer for the holder.
 */
#include "encoder/webcodecs/audio_feed.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "encoder/testing/eventually.h"

namespace encoder::webcodecs {
namespace {

using Kind = AudioFeed::Answer::Kind;

// The low byte goes first, and a zero byte stays in the string because its length is counted: 16
// gives 10 00 in hex.
std::string Le16(uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// A float WAV at 48 kHz, stereo, whose frame i holds i and -i, as a file.
std::string floatWav(int64_t frames) {
  std::string data;
  for (int64_t i = 0; i < frames; ++i) {
    // A float holds whole numbers exactly up to 2^24, far above the 384000 frames of the longest
    // file here, so the tests may compare samples with EXPECT_EQ.
    for (float v : {float(i), -float(i)}) {
      char b[4];
      std::memcpy(b, &v, 4);
      data.append(b, 4);
    }
  }
  // A frame is 2 channels of 4 bytes, hence the block size of 8 and the byte rate of 48000 * 8.
  std::string fmt =
      Le16(3) + Le16(2) + Le32(48000) + Le32(48000 * 8) + Le16(8) + Le16(32);
  std::string body =
      "WAVEfmt " + Le32(fmt.size()) + fmt + "data" + Le32(data.size()) + data;
  // The RIFF size leaves out its own 8-byte header: 100 frames make 800 bytes of data and a size
  // of 836.
  return "RIFF" + Le32(body.size()) + body;
}

std::shared_ptr<AudioSource> sourceOf(const std::string& bytes) {
  char path[] = "/tmp/audio_feed_testXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
  base::Result<int> in = OpenAudioFile(path);
  // The name goes before the first read; the open descriptor keeps the contents readable, and no
  // file is left behind if a test fails.
  unlink(path);
  EXPECT_TRUE(in.ok());
  auto s = AudioSource::Read(*in, path);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(*s);
}

std::string header(const AudioFeed::Answer& a, const std::string& name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  // A missing header reads as empty, on which std::stoll throws.
  return "";
}

// Here i counts floats, not frames: frame f has its left sample at 2 * f and its right at 2 * f +
// 1. It must lie within the body, as nothing here checks it.
float sampleAt(const AudioFeed::Answer& a, size_t i) {
  float v;
  std::memcpy(&v, a.body.data() + i * sizeof(float), sizeof(float));
  return v;
}

// One page holds the sound; the next takes it over from the first packet
// not received, less the pre-roll, once the holder is lost.
TEST(AudioFeed, OneHolderAndTakeOverAfterLoss) {
  // Declared before the feed, so that it outlives it, and atomic because pokes may come from
  // another thread.
  std::atomic<int> pokes{0};
  AudioFeed feed(sourceOf(floatWav(48000 * 3)), [&] { pokes++; });
  feed.Start();
  AudioFeed::Answer a = feed.Claim(1);
  ASSERT_EQ(a.kind, Kind::kOK);
  EXPECT_EQ(header(a, "X-Audio-Kind"), "pcm");
  EXPECT_EQ(header(a, "X-Audio-Start-Us"), "0");
  EXPECT_EQ(header(a, "X-Audio-Rate"), "48000");
  EXPECT_EQ(header(a, "X-Audio-Channels"), "2");
  EXPECT_EQ(feed.Claim(2).kind, Kind::kWait);
  EXPECT_EQ(feed.PCM(2, 0).kind, Kind::kNotHolder);

  AudioFeed::Answer s;
  ASSERT_TRUE(fixtures::Eventually([&] {
    s = feed.PCM(1, 0);
    return s.kind == Kind::kOK;
  }));
  const int64_t n = std::stoll(header(s, "X-Audio-Frames"));
  ASSERT_GT(n, 0);
  ASSERT_LE(n, 48000);
  EXPECT_EQ(sampleAt(s, 2 * (n - 1)), float(n - 1));
  EXPECT_EQ(sampleAt(s, 2 * (n - 1) + 1), -float(n - 1));

  feed.Received(1'000'000);
  feed.Lost(2);  // not the holder: nothing changes
  EXPECT_EQ(feed.Claim(2).kind, Kind::kWait);
  feed.Lost(1);
  a = feed.Claim(2);
  ASSERT_EQ(a.kind, Kind::kOK);
  // 1,000,000 less the 80,000 of pre-roll is 920,000 us, which at 48 frames a millisecond is frame
  // 44160, asked for below.
  EXPECT_EQ(header(a, "X-Audio-Start-Us"), "920000");
  EXPECT_EQ(feed.PCM(1, 44160).kind, Kind::kNotHolder);
  ASSERT_TRUE(fixtures::Eventually([&] {
    s = feed.PCM(2, 44160);
    return s.kind == Kind::kOK;
  }));
  EXPECT_EQ(sampleAt(s, 0), 44160.0f);
  EXPECT_GT(pokes.load(), 0);
}

// Reading keeps within kAudioAheadUs of the video, and nothing is handed
// out past the video's end or once the track ended.
TEST(AudioFeed, ReadAheadAndEnds) {
  AudioFeed feed(sourceOf(floatWav(48000 * 8)), [] {});
  feed.Start();
  ASSERT_EQ(feed.Claim(0).kind, Kind::kOK);
  const int64_t at6s = 6 * 48000;
  // Gives the reader time to go as far as it may, so that the wait below comes from the limit:
  // with the video at 0 it stops near 5 s, short of frame 288000.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(feed.PCM(0, at6s).kind, Kind::kWait);
  EXPECT_EQ(feed.Pace(0, 5'000'000).kind, Kind::kOK);
  EXPECT_EQ(feed.Pace(0, 5'000'001).kind, Kind::kWait);
  // The limit moves to 2 s + 5 s = 7 s, past the frame at 6 s.
  feed.VideoAt(2'000'000);
  AudioFeed::Answer s;
  ASSERT_TRUE(fixtures::Eventually([&] {
    s = feed.PCM(0, at6s);
    return s.kind == Kind::kOK;
  }));
  feed.VideoEnds(6'500'000);
  ASSERT_TRUE(fixtures::Eventually([&] {
    s = feed.PCM(0, at6s);
    // The end at 6.5 s is frame 312000, and 312000 - 288000 leaves 24000. An earlier answer may
    // hold fewer, while the reader is still on its way.
    return s.kind == Kind::kOK && header(s, "X-Audio-Frames") == "24000";
  }));
  EXPECT_EQ(feed.PCM(0, at6s + 24000).kind, Kind::kEnd);
  EXPECT_EQ(feed.Pace(0, 6'500'000).kind, Kind::kEnd);
  feed.Ended();
  // The same frame was handed out just above; the end of the track overrides samples still held,
  // and a second claim gets kEnd instead of kWait.
  EXPECT_EQ(feed.PCM(0, at6s).kind, Kind::kEnd);
  EXPECT_EQ(feed.Claim(1).kind, Kind::kEnd);
}

// A compressed file's encoding is paced by the video: a pace that waits is
// let go once the video comes within kAudioAheadUs of it, and only then is
// the server woken.
TEST(AudioFeed, PaceFollowsTheVideo) {
  std::atomic<int> pokes{0};
  AudioFeed feed(sourceOf("fLaC and more"), [&] { pokes++; });
  feed.Start();
  ASSERT_EQ(feed.Claim(0).kind, Kind::kOK);
  const AudioFeed::Answer file = feed.File(0);
  ASSERT_EQ(file.kind, Kind::kOK);
  EXPECT_EQ(file.body.str(), "fLaC and more");
  EXPECT_EQ(feed.Pace(0, 6'000'000).kind, Kind::kWait);
  feed.VideoAt(500'000);
  // 500,000 + 5,000,000 falls short of the 6,000,000 waited for; at 1,000,000 the sum just reaches
  // it, which is enough.
  EXPECT_EQ(pokes.load(), 0);
  feed.VideoAt(1'000'000);
  EXPECT_EQ(pokes.load(), 1);
  EXPECT_EQ(feed.Pace(0, 6'000'000).kind, Kind::kOK);
  feed.VideoAt(1'500'000);
  // No request is waiting any more, so a further move of the video wakes nobody.
  EXPECT_EQ(pokes.load(), 1);
}

// A short WAV ends the answers with its samples.
TEST(AudioFeed, ShortWavEnds) {
  AudioFeed feed(sourceOf(floatWav(100)), [] {});
  feed.Start();
  ASSERT_EQ(feed.Claim(0).kind, Kind::kOK);
  AudioFeed::Answer s;
  ASSERT_TRUE(fixtures::Eventually([&] {
    s = feed.PCM(0, 0);
    return s.kind == Kind::kOK;
  }));
  EXPECT_EQ(header(s, "X-Audio-Frames"), "100");
  // Frame 100 is one past the last, and the feed can answer kEnd only once the reader has found
  // the source over.
  ASSERT_TRUE(fixtures::Eventually(
      [&] { return feed.PCM(0, 100).kind == Kind::kEnd; }));
}

TEST(AudioSource, Refusals) {
  base::Result<int> dir = OpenAudioFile("/tmp");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(),
            "cannot open OXL_AUDIO /tmp: it is a directory");
  base::Result<int> none = OpenAudioFile("/nonexistent/x.wav");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            "cannot open OXL_AUDIO /nonexistent/x.wav: No such file or "
            "directory");

  struct Case {
    std::string bytes;
    std::string error;  // after "<path>: "
  };
  const Case cases[] = {
      {"", "the file is empty"},
      {std::string(kMaxAudioFileBytes + 1, 'x'),
       "longer than 12 MiB, the most of a compressed file that the browser "
       "is given to decode whole; pass it as WAV, which is read as it plays: "
       "OXL_AUDIO=<(ffmpeg -nostdin -i FILE -f wav -)"},
  };
  for (const Case& c : cases) {
    char path[] = "/tmp/audio_source_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()),
              static_cast<ssize_t>(c.bytes.size()));
    close(fd);
    base::Result<int> in = OpenAudioFile(path);
    ASSERT_TRUE(in.ok());
    auto s = AudioSource::Read(*in, path);
    unlink(path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), std::string(path) + ": " + c.error);
  }
  // A WAV's header is checked at once, its error given with the path.
  char path[] = "/tmp/audio_source_testXXXXXX";
  const int fd = mkstemp(path);
  // The length is given because the literal holds zero bytes, at which a plain conversion would
  // stop. The fmt chunk claims 2 bytes and the file ends before them.
  const std::string broken("RIFF\x04\x00\x00\x00WAVEfmt \x02\x00\x00\x00", 20);
  ASSERT_EQ(write(fd, broken.data(), broken.size()), 20);
  close(fd);
  auto s = AudioSource::Read(*OpenAudioFile(path), path);
  unlink(path);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text().starts_with(std::string(path) + ": "))
      << s.error().text();
}

}  // namespace
}  // namespace encoder::webcodecs
