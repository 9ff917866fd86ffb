/*
 * Assembles WAV streams as byte strings in memory, reads them through WavReader, and compares what
 * comes out with the samples or error text written beside each input. The builders nest: sample
 * packers make a data body, Fmt or FmtExt a fmt body, Chunk frames either, and Riff puts the outer
 * header on. Decode then opens the stream over a ChunkedReader and drains it slice by slice, so
 * that a case can be replayed with other read sizes. The outcome must not depend on how the input
 * is cut up.
 */
#include "encoder/audio/wav_reader.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/testing/scripted_readers.h"

namespace encoder {
namespace {

// The braces build the string from a list of characters, so zero bytes are kept: 1 gives 01 00,
// two bytes long.
std::string Le16(uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// A chunk padded to an even size; `size` overrides the size written.
std::string Chunk(const std::string& id, const std::string& body,
                  int64_t size = -1) {
  // The size written counts the body alone, not the pad byte. Callers override it to announce more
  // or fewer bytes than follow. The parameter is 64-bit so that 0xFFFFFFFF can be passed as a size
  // and still differ from -1, which means no override.
  std::string c = id + Le32(size < 0 ? body.size() : uint32_t(size)) + body;
  // The pad follows the body's real length, not the size written: a 5-byte body takes 6 bytes with
  // 5 in its header.
  if (body.size() % 2) c += '\0';
  return c;
}
std::string Riff(const std::string& chunks, int64_t size = -1) {
  // The default size counts the WAVE tag and the chunks, not the eight bytes before them.
  return "RIFF" + Le32(size < 0 ? 4 + chunks.size() : uint32_t(size)) + "WAVE" +
         chunks;
}

constexpr uint16_t kPCM = 1, kFloat = 3, kExt = 0xFFFE;

std::string Fmt(uint16_t code, uint16_t channels, uint16_t bits,
                uint32_t rate = 48000) {
  // Whole bytes only: 12-bit mono gives 1 and 4-bit mono 0. ParseFmt refuses such headers for
  // their coding or sample size before it compares the block align, so the rounding does not show
  // in the error.
  const uint16_t align = channels * bits / 8;
  // These fields make 16 bytes, the least the reader accepts, with the block align at offset 12,
  // where a case in Refusals overwrites it.
  return Le16(code) + Le16(channels) + Le32(rate) + Le32(rate * align) +
         Le16(align) + Le16(bits);
}
// An extensible fmt body whose sub-format GUID has code `sub` and the
// standard tail, or `tail` instead.
std::string FmtExt(
    uint16_t sub, uint16_t channels, uint16_t bits, uint16_t valid,
    uint32_t mask,
    std::string tail = std::string(
        "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14)) {
  // 22 counts the bytes after it: 2 of valid bits, 4 of mask and 16 of GUID. With Fmt's 16 and the
  // count itself the body is 40 bytes, the shortest extensible fmt that ParseFmt takes.
  return Fmt(kExt, channels, bits) + Le16(22) + Le16(valid) + Le32(mask) +
         Le16(sub) + tail;
}
std::string Wav(const std::string& fmt, const std::string& data) {
  return Riff(Chunk("fmt ", fmt) + Chunk("data", data));
}

std::string S16(std::vector<int32_t> v) {
  std::string s;
  // Keeps the low 16 bits, so -32768 is stored as 00 80.
  for (int32_t x : v) s += Le16(uint16_t(x));
  return s;
}
std::string S24(std::vector<int32_t> v) {
  std::string s;
  // Little-endian order puts the top byte last, so cutting it off leaves the 24-bit value.
  // -4194304 is 0xFFC00000 and is stored as 00 00 C0; Sample sign-extends that back to -4194304,
  // which over 8388608 is -0.5.
  for (int32_t x : v) s += Le32(uint32_t(x)).substr(0, 3);
  return s;
}
std::string S32(std::vector<int64_t> v) {
  std::string s;
  for (int64_t x : v) s += Le32(uint32_t(x));
  return s;
}
std::string F32(std::vector<float> v) {
  std::string s;
  for (float x : v) {
    uint32_t u;
    // Copies the bit pattern, as Sample does on the way back, so floats can be compared exactly.
    std::memcpy(&u, &x, 4);
    s += Le32(u);
  }
  return s;
}

// What draining one stream gave: samples are interleaved by out_channels, and slices has the frame
// count of each ReadFrames call that returned any.
struct Decoded {
  WavFormat format;
  int out_channels = 0;
  std::vector<float> samples;
  std::vector<size_t> slices;
};

// Reads `input` in reads of `reads` bytes and slices of up to `max_frames`.
base::Result<Decoded> Decode(const std::string& input,
                             std::vector<size_t> reads = {65536},
                             size_t max_frames = 960) {
  ChunkedReader in(input, std::move(reads));
  base::Result<WavReader> wav = WavReader::Open(in);
  // Open's error is passed on unchanged, as Refusals compares its text.
  if (!wav.ok()) return wav.error();
  Decoded d{wav->format(), wav->out_channels(), {}, {}};
  std::vector<float> slice(max_frames * d.out_channels);
  while (size_t n = wav->ReadFrames(slice.data(), max_frames)) {
    d.slices.push_back(n);
    // Takes only the n frames just filled; beyond them the buffer may still hold samples of an
    // earlier slice.
    d.samples.insert(d.samples.end(), slice.begin(),
                     slice.begin() + n * d.out_channels);
  }
  // The end must last: a further call finds the sized data used up or the input ended, and returns
  // 0 again. This is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(wav->ReadFrames(slice.data(), max_frames), 0u) << "after the end";
  return d;
}

TEST(WavReaderTest, Codings) {
  struct Case {
    const char* name;
    std::string input;
    int out_channels;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {"pcm 16",
       Wav(Fmt(kPCM, 2, 16), S16({0, 32767, -32768, 16384})),
       2,
       {0, 32767 / 32768.f, -1, 0.5f}},
      {"pcm 24",
       Wav(Fmt(kPCM, 1, 24), S24({8388607, -8388608, 1, -4194304})),
       1,
       {8388607 / 8388608.f, -1, 1 / 8388608.f, -0.5f}},
      {"pcm 32",
       Wav(Fmt(kPCM, 1, 32), S32({0x40000000, INT32_MIN, 1, -0x20000000})),
       1,
       {0.5f, -1, 1 / 2147483648.f, -0.25f}},
      // Neither clipped nor normalised.
      {"float 32",
       Wav(Fmt(kFloat, 2, 32), F32({0.25f, -1.5f, 3, 1e-3f})),
       2,
       {0.25f, -1.5f, 3, 1e-3f}},
      {"extensible pcm 16",
       Wav(FmtExt(kPCM, 2, 16, 16, 0x3), S16({-16384, 8192})),
       2,
       {-0.5f, 0.25f}},
      // 20 valid bits, left-justified in 24: scaled by the container.
      {"extensible pcm 24 of 20 valid bits",
       Wav(FmtExt(kPCM, 1, 24, 20, 0x4), S24({0x7FFFF0, -0x800000})),
       1,
       {0x7FFFF0 / 8388608.f, -1}},
      {"extensible pcm 32",
       Wav(FmtExt(kPCM, 1, 32, 32, 0), S32({-0x40000000})),
       1,
       {-0.5f}},
      {"extensible float",
       Wav(FmtExt(kFloat, 2, 32, 32, 0x3), F32({-0.75f, 2})),
       2,
       {-0.75f, 2}},
  };
  for (const Case& c : cases) {
    // Reads of 1 and 3 bytes split samples, so Need must carry a sample's first bytes over to the
    // next read. Slices of one frame check that the position holds between ReadFrames calls.
    for (std::vector<size_t> reads : {std::vector<size_t>{65536}, {1}, {3}}) {
      for (size_t max_frames : {1, 960}) {
        SCOPED_TRACE(testing::Message() << c.name << ", reads of " << reads[0]
                                        << ", slices of " << max_frames);
        base::Result<Decoded> d = Decode(c.input, reads, max_frames);
        ASSERT_TRUE(d.ok()) << d.error().text();
        EXPECT_EQ(d->out_channels, c.out_channels);
        // Exact equality works here because the integer cases divide by powers of two and their
        // results fit a float without rounding.
        EXPECT_EQ(d->samples, c.want);
      }
    }
  }
}

// How the samples are found and where they end: chunk walking, unknown
// sizes, bounds and early ends. Mono 16-bit throughout.
TEST(WavReaderTest, Framing) {
  // 44100 differs from Fmt's default rate, so the check at the end shows that the rate comes from
  // the header.
  const std::string fmt = Chunk("fmt ", Fmt(kPCM, 1, 16, 44100));
  const std::string three = S16({8192, -8192, 16384});
  const std::vector<float> all = {0.25f, -0.25f, 0.5f};
  const std::string list = Chunk("LIST", "INFOISFT\x0e\0\0\0Lavf60.16.100\0");
  struct Case {
    const char* name;
    std::string input;
    std::vector<float> want;
  };
  // In "long fmt skipped" the body is 16 + 2 + 7 = 25 bytes: all are read, and just the pad byte
  // is left to skip. In "odd data size" 5 bytes give two samples, and the byte left cannot fill a
  // third. In "stream ends inside a frame" 6 bytes of stereo hold one frame of 4 and a lone left
  // sample, which ReadFrames does not count.
  const std::vector<Case> cases = {
      {"plain", Riff(fmt + Chunk("data", three)), all},
      // As ffmpeg writes to a pipe: sizes it cannot know, a LIST before data.
      {"pipe writer",
       Riff(fmt + list + Chunk("data", "", 0xFFFFFFFF) + three, 0xFFFFFFFF),
       all},
      {"riff size 0", Riff(fmt + Chunk("data", three), 0), all},
      {"odd chunks padded before data",
       Riff(Chunk("junk", "abc") + fmt + Chunk("fact", "\1\0\0\0") +
            Chunk("odd ", "x") + Chunk("data", three)),
       all},
      {"fmt of 18 bytes",
       Riff(Chunk("fmt ", Fmt(kPCM, 1, 16) + Le16(0)) + Chunk("data", three)),
       all},
      {"long fmt skipped",
       Riff(Chunk("fmt ", Fmt(kPCM, 1, 16) + Le16(7) + "1234567") +
            Chunk("data", three)),
       all},
      {"trailing chunk ignored",
       Riff(fmt + Chunk("data", three) + Chunk("LIST", std::string(40, 'z'))),
       all},
      {"data bound below the stream",
       Riff(fmt + Chunk("data", "", 4) + three + "junk"),
       {0.25f, -0.25f}},
      {"odd data size drops the half sample",
       Riff(fmt + Chunk("data", three.substr(0, 5))),
       {0.25f, -0.25f}},
      // Taken as empty: what follows it is not audio.
      {"data size 0", Riff(fmt + Chunk("data", "") + list + three), {}},
      {"stream ends inside a sample",
       Riff(fmt + Chunk("data", "", 6) + three.substr(0, 5)),
       {0.25f, -0.25f}},
      {"stream ends inside a frame",
       Riff(Chunk("fmt ", Fmt(kPCM, 2, 16)) + Chunk("data", three)),
       {0.25f, -0.25f}},
      {"stream ends at the data header", Riff(fmt + Chunk("data", "", 6)), {}},
  };
  for (const Case& c : cases) {
    // The read size decides which code keeps later chunks out of the samples. A large read can
    // buffer them along with the data header, and ReadChunks must cut len_ back; with small reads
    // it is the cap in Need that stops at the data's end.
    for (size_t read : {65536, 1, 5}) {
      SCOPED_TRACE(testing::Message() << c.name << ", reads of " << read);
      base::Result<Decoded> d = Decode(c.input, {read});
      ASSERT_TRUE(d.ok()) << d.error().text();
      EXPECT_EQ(d->samples, c.want);
    }
  }
  base::Result<Decoded> d = Decode(Riff(fmt + Chunk("data", three)));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->format.sample_rate, 44100u);
  EXPECT_EQ(d->format.channels_in, 1);
  EXPECT_EQ(d->format.channel_mask, 0u);
}

TEST(WavReaderTest, SlicesHoldAtMostTheirFrames) {
  std::vector<int32_t> ramp;
  // Values run from 0 to 3999 without repeats, so a lost, doubled or shifted sample shows at its
  // index.
  for (int i = 0; i < 2000 * 2; ++i) ramp.push_back(i);
  for (size_t read : {65536, 7}) {
    base::Result<Decoded> d =
        Decode(Wav(Fmt(kPCM, 2, 16), S16(ramp)), {read}, 960);
    ASSERT_TRUE(d.ok());
    // 2000 frames are 960 + 960 + 80. Reads of 7 bytes must give the same slices, as ReadFrames
    // goes on reading until a slice is full or the audio ends.
    EXPECT_EQ(d->slices, (std::vector<size_t>{960, 960, 80}));
    ASSERT_EQ(d->samples.size(), ramp.size());
    for (size_t i = 0; i < ramp.size(); ++i) {
      ASSERT_EQ(d->samples[i], ramp[i] / 32768.f) << i;
    }
  }
}

// More than two channels: channel c holds (c + 1) / 32, then a silent frame
// checks that one frame's sum does not reach the next.
TEST(WavReaderTest, MixesToStereo) {
  constexpr float k = 0.707f;
  struct Case {
    const char* name;
    uint16_t channels;
    bool extensible;
    uint32_t mask;
    float left, right;  // in 1/32
  };
  // The numbers are channel positions counted from 1. In "5.1 drops LFE" the left is FL 1, FC 3
  // and BL 5, with 4 absent: (1 + 0.707 * 8) / 32 = 0.208. Mask 0x60F has the side bits where 5.1
  // usually has the back ones, with equal weights. Mask 0x7 runs out after three speakers, so the
  // fourth channel stays silent; 0x803 gives the third channel a speaker that PlanMix does not
  // route.
  const std::vector<Case> cases = {
      {"3.0", 3, false, 0, 1 + k * 3, 2 + k * 3},
      {"4.0 uses BL and BR", 4, false, 0, 1 + k * 3, 2 + k * 4},
      {"5.0", 5, false, 0, 1 + k * 3 + k * 4, 2 + k * 3 + k * 5},
      {"5.1 drops LFE", 6, false, 0, 1 + k * 3 + k * 5, 2 + k * 3 + k * 6},
      {"5.1 with side channels", 6, true, 0x60F, 1 + k * 3 + k * 5,
       2 + k * 3 + k * 6},
      {"6.1 back centre to both", 7, false, 0, 1 + k * (3 + 5 + 7),
       2 + k * (3 + 6 + 7)},
      {"7.1 back and side", 8, false, 0, 1 + k * (3 + 5 + 7),
       2 + k * (3 + 6 + 8)},
      {"7.1 by its mask", 8, true, 0x63F, 1 + k * (3 + 5 + 7),
       2 + k * (3 + 6 + 8)},
      {"a channel past the mask dropped", 4, true, 0x7, 1 + k * 3, 2 + k * 3},
      {"a top speaker dropped", 3, true, 0x803, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> samples;
    // 1024 / 32768 is 1/32, the unit of the wanted sums.
    for (int i = 0; i < c.channels; ++i) samples.push_back((i + 1) * 1024);
    // Appends the second, silent frame.
    samples.resize(2 * c.channels, 0);
    const std::string fmt = c.extensible
                                ? FmtExt(kPCM, c.channels, 16, 16, c.mask)
                                : Fmt(kPCM, c.channels, 16);
    base::Result<Decoded> d = Decode(Wav(fmt, S16(samples)), {1});
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->out_channels, 2);
    // The format keeps the header's mask, 0 if it has none, even when PlanMix mixes by the default
    // layout.
    EXPECT_EQ(d->format.channel_mask, c.mask);
    ASSERT_EQ(d->samples.size(), 4u);
    // A tolerance is needed, as the reader adds weighted samples one by one and may round
    // differently from the sum in the table.
    EXPECT_NEAR(d->samples[0], c.left / 32, 1e-6);
    EXPECT_NEAR(d->samples[1], c.right / 32, 1e-6);
    EXPECT_EQ(d->samples[2], 0);
    EXPECT_EQ(d->samples[3], 0);
  }
}

TEST(WavReaderTest, Refusals) {
  const std::string data = Chunk("data", S16({1, 2}));
  // Differs from the standard tail in its last byte alone. The length is given because the bytes
  // include zeros.
  const std::string odd_tail(
      "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x72", 14);
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // "ID3" already differs from RIFF in the bytes it has, while an empty stream and a cut RIFF
  // header match as far as they go and are reported as truncated. "truncated inside fmt" keeps 30
  // bytes: 12 of RIFF header, 8 of chunk header and 10 of the 16 in the body. For the largest odd
  // size the skip is 2^32; in 32 bits it would wrap to 0, and the data chunk behind it would be
  // found and played.
  const std::vector<Case> cases = {
      {"8-bit", Wav(Fmt(kPCM, 1, 8), "ab"),
       "unsupported WAV sample size: 8 bits"},
      {"12-bit", Wav(Fmt(kPCM, 1, 12), "ab"),
       "unsupported WAV sample size: 12 bits"},
      {"64-bit float", Wav(Fmt(kFloat, 1, 64), "abcdefgh"),
       "unsupported WAV sample size: 64-bit float"},
      {"IMA ADPCM", Wav(Fmt(0x11, 1, 4), "ab"),
       "unsupported WAV coding: format 0x0011 (IMA ADPCM?)"},
      {"A-law", Wav(Fmt(6, 1, 8), "ab"),
       "unsupported WAV coding: format 0x0006 (A-law?)"},
      {"mu-law", Wav(Fmt(7, 1, 8), "ab"),
       "unsupported WAV coding: format 0x0007 (mu-law?)"},
      {"unknown code", Wav(Fmt(0x1234, 1, 16), "ab"),
       "unsupported WAV coding: format 0x1234"},
      {"extensible A-law", Wav(FmtExt(6, 1, 8, 8, 0), "ab"),
       "unsupported WAV coding: format 0x0006 (A-law?)"},
      {"extensible unknown GUID", Wav(FmtExt(1, 1, 16, 16, 0, odd_tail), "ab"),
       "unsupported WAV coding: extensible sub-format "
       "00000001-0000-0010-8000-00AA00389B72"},
      {"extensible too short",
       Riff(Chunk("fmt ", Fmt(kExt, 1, 16) + Le16(0)) + data),
       "WAV extensible fmt chunk too short: 18 bytes"},
      {"valid bits past the container", Wav(FmtExt(kPCM, 1, 16, 24, 0), "ab"),
       "WAV valid bits 24 exceed the 16-bit container"},
      {"0 channels", Wav(Fmt(kPCM, 0, 16), ""), "WAV header gives no channels"},
      {"rate 0", Wav(Fmt(kPCM, 1, 16, 0), "ab"),
       "WAV header gives a sample rate of 0"},
      {"block align",
       Riff(Chunk("fmt ", Fmt(kPCM, 2, 16).replace(12, 2, Le16(2))) + data),
       "WAV block align 2 does not match 2 channels of 16 bits"},
      {"fmt too short",
       Riff(Chunk("fmt ", Fmt(kPCM, 1, 16).substr(0, 14)) + data),
       "WAV fmt chunk too short: 14 bytes"},
      {"data before fmt", Riff(data + Chunk("fmt ", Fmt(kPCM, 1, 16))),
       "WAV data chunk comes before its fmt chunk"},
      {"not RIFF", "OggS" + std::string(60, '\0'),
       "not a WAV stream (no RIFF/WAVE header)"},
      {"RIFF but not WAVE", "RIFF\0\0\0\0AVI " + data,
       "not a WAV stream (no RIFF/WAVE header)"},
      {"short and not RIFF", "ID3", "not a WAV stream (no RIFF/WAVE header)"},
      {"empty", "", "WAV stream ends inside its header"},
      {"truncated RIFF header", "RIFF\xff\xff",
       "WAV stream ends inside its header"},
      {"truncated inside fmt",
       Riff(Chunk("fmt ", Fmt(kPCM, 1, 16))).substr(0, 30),
       "WAV stream ends inside its fmt chunk"},
      {"truncated before data", Riff(Chunk("fmt ", Fmt(kPCM, 1, 16))),
       "WAV stream ends before its data chunk"},
      {"truncated inside a chunk before data",
       Riff(Chunk("fmt ", Fmt(kPCM, 1, 16)) + Chunk("LIST", "", 100) + "abc"),
       "WAV stream ends before its data chunk"},
      // Its pad byte takes the skip past 32 bits.
      {"chunk of the largest odd size before data",
       Riff(Chunk("fmt ", Fmt(kPCM, 1, 16)) + Chunk("LIST", "", 0xFFFFFFFF) +
            data),
       "WAV stream ends before its data chunk"},
  };
  for (const Case& c : cases) {
    for (size_t read : {65536, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << ", reads of " << read);
      base::Result<Decoded> d = Decode(c.input, {read});
      ASSERT_FALSE(d.ok());
      // The whole text is compared, so rewording a message in the reader means changing it here
      // too.
      EXPECT_EQ(d.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace encoder
