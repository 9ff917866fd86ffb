// The frame counter on streams the browser recorded and on crafted ones,
// fed whole, byte by byte and split in two at every point.
#include "encoder/webm/webm_frames.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace encoder {
namespace {

// Feeds streams to WebMFrameCounter in different cuts and compares the frame count and the ok flag
// as one value. Whole, byteByByte and the loop in expectEverySplit start each cut with a fresh
// counter, so no state carries over from one cut to the next. Recorded files give real input,
// while ID, Size, el and Open assemble crafted elements, from which the block and Cluster helpers
// are made. The last test keeps one counter through two feeds to look at the stop itself.
struct Count {
  int64_t frames;
  bool ok;
  bool operator==(const Count&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Count& c) {
  return os << c.frames << (c.ok ? " frames" : " frames, stopped");
}

Count Whole(std::string_view s) {
  WebMFrameCounter c;
  c.Feed(s);
  return {c.frames(), c.ok()};
}

// With one byte per call, every ID, size and payload longer than a byte is interrupted, so the
// counter has to carry its whole state from call to call.
Count byteByByte(std::string_view s) {
  WebMFrameCounter c;
  for (size_t i = 0; i < s.size(); ++i) c.Feed(s.substr(i, 1));
  return {c.frames(), c.ok()};
}

// Expects `want` however `s` is cut: whole, byte by byte, and in two
// pieces at every point (empty pieces included).
void expectEverySplit(std::string_view s, Count want) {
  EXPECT_EQ(Whole(s), want);
  EXPECT_EQ(byteByByte(s), want);
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    WebMFrameCounter c;
    c.Feed(s.substr(0, cut));
    c.Feed(s.substr(cut));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ((Count{c.frames(), c.ok()}), want) << "cut at " << cut;
  }
}

std::string ReadFile(const std::string& name) {
  const std::string path = std::string(OXL_TESTDATA) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Streams recorded by the browser through the encoder (5 and 25 solid-colour
// 64x48 frames fed 100 ms apart, and 36 fed a second apart, which the
// recorder puts into two Clusters): an unknown-size Segment and Clusters of
// BlockGroups. The counts are ffprobe's packet counts.
TEST(WebMFrameCounterTest, RecordedStreamsInAnySplit) {
  const struct {
    const char* file;
    int64_t packets;
  } kCases[] = {
      {"paced_5_frames.webm", 5},
      {"paced_25_frames.webm", 25},
      {"paced_36_frames_two_clusters.webm", 36},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string s = ReadFile(c.file);
    ASSERT_FALSE(s.empty());
    expectEverySplit(s, {c.packets, true});
  }
}

// A stream cut short is not malformed: the count grows with the prefix and
// holds only whole blocks.
TEST(WebMFrameCounterTest, TruncatedRecordingCountsWholeBlocks) {
  const std::string s = ReadFile("paced_25_frames.webm");
  int64_t last = 0;
  for (size_t len = 0; len <= s.size(); ++len) {
    const Count got = Whole(std::string_view(s).substr(0, len));
    // A prefix may end inside an ID, a size or a payload; the counter just waits there for more
    // bytes, so ok stays true, even for the empty prefix.
    ASSERT_TRUE(got.ok) << len;
    ASSERT_GE(got.frames, last) << len;
    last = got.frames;
  }
  EXPECT_EQ(last, 25);
  // A block counts when its last payload byte passes. The recording ends with a block, so taking
  // one byte away leaves 24 of the 25.
  EXPECT_EQ(Whole(std::string_view(s).substr(0, s.size() - 1)).frames, 24);
}

// EBML building blocks.
std::string ID(uint32_t id) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (auto b = static_cast<char>(id >> shift); b != 0 || !s.empty()) s += b;
  }
  return s;
}
// The size as a vint of `len` bytes.
std::string Size(uint64_t size, int len = 0) {
  // Picks the shortest length that leaves the all-ones value free, since all ones means unknown
  // size. 126 fits in one byte as FE, but 127 needs two, 40 7F.
  if (len == 0) {
    len = 1;
    while (size >= (uint64_t{1} << (7 * len)) - 1) ++len;
  }
  std::string s;
  for (int i = len - 1; i >= 0; --i) s += static_cast<char>(size >> (8 * i));
  // The marker bit tells the length: 0x80 for one byte, 0x40 for two, 0x01 for eight. A len given
  // by the caller must leave room for it above the value's own bits.
  s[0] = static_cast<char>(s[0] | (0x80 >> (len - 1)));
  return s;
}
std::string el(uint32_t id, const std::string& payload, int size_len = 0) {
  return ID(id) + Size(payload.size(), size_len) + payload;
}
// The marker 01 announces eight bytes, and the 56 value bits after it are all ones.
std::string Open(uint32_t id) {  // header of an element of unknown size
  return ID(id) + std::string("\x01\xff\xff\xff\xff\xff\xff\xff", 8);
}

constexpr uint32_t kEBML = 0x1A45DFA3, kSegment = 0x18538067,
                   kCluster = 0x1F43B675, kInfo = 0x1549A966,
                   kTracks = 0x1654AE6B, kCues = 0x1C53BB6B, kTags = 0x1254C367,
                   kTimecode = 0xE7, kSimpleBlock = 0xA3, kBlockGroup = 0xA0,
                   kBlock = 0xA1, kBlockAdditions = 0x75A1, kVoid = 0xEC;

const std::string kHeader = el(kEBML, el(0x4282, "webm"));
const std::string kHead = el(kInfo, el(0x2AD7B1, "\x0f\x42\x40")) +
                          el(kTracks, el(0xAE, el(0xD7, "\x01")));
std::string SB(int n = 40) { return el(kSimpleBlock, std::string(n, '\x81')); }
// A BlockGroup as the browser writes one for a canvas with alpha.
std::string BG() {
  // The 0xa3 filler equals the SimpleBlock ID, so a counter that parsed inside the group instead
  // of stepping over it would come upon false block IDs.
  return el(kBlockGroup, el(kBlock, std::string(30, '\x81')) +
                             el(kBlockAdditions, std::string(12, '\xa3')) +
                             el(0xFB, "\x21"));
}
std::string Cluster(const std::string& blocks) {
  return el(kCluster, el(kTimecode, "\x00") + blocks);
}
// Nothing marks the end: a block appended after this string still belongs to the Cluster until a
// Segment child, a new stream or the end of a known-size Segment comes.
std::string openCluster(const std::string& blocks) {
  return Open(kCluster) + el(kTimecode, "\x00") + blocks;
}

// Many rows put a block where it must not count, such as in Cues, in Void or behind a bad header.
// Some hinge on one value: 0x08 has four leading zero bits and so announces a five-byte ID, one
// above the limit, and 2^56 - 2 is the largest size still known. The 100-byte cut falls inside the
// second block, as the first ends near byte 80.
TEST(WebMFrameCounterTest, CraftedStreams) {
  const struct {
    const char* name;
    std::string bytes;
    Count want;
  } kCases[] = {
      {"known sizes",
       kHeader + el(kSegment, kHead + Cluster(SB() + SB()) + Cluster(SB()) +
                                  el(kCues, "x")),
       {3, true}},
      {"a BlockGroup counts once",
       kHeader + el(kSegment, kHead + Cluster(BG() + SB() + BG())),
       {3, true}},
      {"unknown-size Clusters end at the next Cluster and at Cues",
       kHeader + Open(kSegment) + kHead + openCluster(BG() + BG()) +
           openCluster(SB()) + el(kCues, SB()),
       {3, true}},
      {"known-size Cluster in an unknown-size Segment",
       kHeader + Open(kSegment) + kHead + Cluster(SB()) +
           openCluster(SB() + SB()),
       {3, true}},
      {"unknown-size Cluster in a known-size Segment ends with it",
       kHeader + el(kSegment, kHead + openCluster(SB() + SB())) + SB(),
       {2, true}},
      {"a second stream ends the open Segment and Cluster",
       kHeader + Open(kSegment) + openCluster(SB()) + kHeader + Open(kSegment) +
           openCluster(SB() + SB()),
       {3, true}},
      {"blocks outside Clusters do not count",
       kHeader + SB() + el(kSegment, SB() + el(kTags, SB()) + Cluster(SB())) +
           el(kVoid, SB()),
       {1, true}},
      {"sizes of every length, empty elements and Void",
       kHeader + el(kSegment,
                    Cluster(el(kVoid, "") + el(kSimpleBlock, "\x81", 8) +
                            el(kBlockGroup, el(kBlock, "\x81", 3), 4) +
                            el(kVoid, "", 2)),
                    5),
       {2, true}},
      {"a huge element is stepped over, not held",
       kHeader + Open(kSegment) + openCluster(SB()) + ID(kVoid) +
           Size((uint64_t{1} << 56) - 2, 8) + SB(),
       {1, true}},
      {"cut inside a block",
       (kHeader + Open(kSegment) + openCluster(SB() + SB())).substr(0, 100),
       {1, true}},
      {"an ID of five bytes stops the count",
       kHeader + Open(kSegment) + openCluster(SB()) +
           std::string("\x08\x01\x02\x03\x04\x81\x00", 7) + SB(),
       {1, false}},
      {"a zero byte as ID stops the count",
       kHeader + Open(kSegment) + openCluster(SB()) + std::string("\x00", 1) +
           SB(),
       {1, false}},
      {"a size of more than eight bytes stops the count",
       kHeader + Open(kSegment) + openCluster(SB()) + ID(kSimpleBlock) +
           std::string(1, '\0') + SB(),
       {1, false}},
      {"an unknown-size block stops the count",
       kHeader + Open(kSegment) + openCluster(SB()) + Open(kSimpleBlock) + SB(),
       {1, false}},
      {"a stream begins with the EBML header",
       "640x480;" + kHeader + el(kSegment, Cluster(SB())),
       {0, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expectEverySplit(c.bytes, c.want);
  }
}

TEST(WebMFrameCounterTest, StopsAtTheBadHeader) {
  const std::string good = kHeader + Open(kSegment) + openCluster(SB());
  WebMFrameCounter c;
  // The length 3 is given because a plain literal would end at its first zero byte. The first of
  // the three cannot begin an ID, so its own offset, good.size(), is reported.
  c.Feed(good + std::string("\x00\x00\x00", 3));
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.stopped_at(), good.size());
  c.Feed(SB());  // stays stopped
  EXPECT_EQ(c.frames(), 1);
  EXPECT_FALSE(c.ok());
}

}  // namespace
}  // namespace encoder
