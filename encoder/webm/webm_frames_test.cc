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

// The layout of a stream of both kinds of block, the last Cluster cut
// inside a block, however it is fed: where the Clusters lie and begin,
// where the stream could end, and the times of the last two whole blocks.
TEST(WebMFrameCounterTest, LayoutInAnySplit) {
  // A block of track 1 at `offset` from the Cluster's time.
  const auto body = [](char offset, char flags) {
    return std::string("\x81\x00", 2) + offset + flags + "xyz";
  };
  const std::string ref = el(0xFB, "\xfe");
  const std::string scale =
      el(kInfo, el(0x2AD7B1, std::string("\x01\x00", 2)));  // 256 ns
  const std::string c1 = openCluster(el(kSimpleBlock, body(0, '\x80')) +
                                     el(kSimpleBlock, body(5, 0)));
  const std::string c2 = Cluster(el(kBlockGroup, el(kBlock, body(0, 0)) + ref));
  const std::string c3 = Open(kCluster) + el(kTimecode, "\x0a") +
                         el(kBlockGroup, el(kBlock, body(1, 0))) +
                         el(kSimpleBlock, body(3, 0));
  const std::string head = kHeader + Open(kSegment) + scale +
                           el(kTracks, el(0xAE, el(0xD7, "\x01")));
  const std::string s = head + c1 + c2 + c3;
  const std::string cut = s.substr(0, s.size() - 2);
  std::vector<std::string> got;
  for (size_t at = 0; at <= cut.size(); ++at) {
    WebMLayout l;
    WebMFrameCounter c;
    c.RecordLayout(&l);
    c.Feed(cut.substr(0, at));
    c.Feed(cut.substr(at));
    std::string d = std::to_string(l.timecode_scale) + " " +
                    std::to_string(l.first_cluster) + " " +
                    std::to_string(l.whole_end) + " " +
                    std::to_string(l.last_time) + " " +
                    std::to_string(l.previous_time);
    for (const WebMLayout::Cluster& k : l.clusters) {
      d += " [" + std::to_string(k.start) + " " + std::to_string(k.size_len) +
           (k.unknown_size ? "?" : "") + " " +
           std::to_string(static_cast<int64_t>(k.end)) + " " +
           std::to_string(k.first_time) + (k.key ? "K" : "") + "]";
    }
    got.push_back(d);
    ASSERT_EQ(got.back(), got.front()) << "cut at " << at;
  }
  const size_t a = head.size(), b = a + c1.size(), e = b + c2.size();
  const size_t whole = e + c3.size() - el(kSimpleBlock, body(3, 0)).size();
  EXPECT_EQ(got.front(),
            "256 " + std::to_string(a) + " " + std::to_string(whole) +
                " 11 0 [" + std::to_string(a) + " 8? " + std::to_string(b) +
                " 0K] [" + std::to_string(b) + " 1 " + std::to_string(e) +
                " 0] [" + std::to_string(e) + " 8? -1 11K]");
}

// Only the video track's blocks count: the track whose TrackType is 1, or
// track 1 when the Tracks name none.
TEST(WebMFrameCounterTest, CountsTheVideoTrackOnly) {
  // A TrackEntry with its number and type in either order, and what our
  // muxer puts around them.
  const auto entry = [](char number, char type, bool type_first = false) {
    const std::string n = el(0xD7, std::string(1, number));
    const std::string t = el(0x83, std::string(1, type));
    return el(0xAE,
              (type_first ? t + n : n + t) + el(0x73C5, "\x01") +
                  el(0x86, type == 1 ? "V_VP9" : "A_OPUS") +
                  (type == 1 ? el(0xE0, el(0xB0, "\x40") + el(0xBA, "\x30"))
                             : el(0x63A2, "OpusHead\x01\x02\x38\x01") +
                                   el(0xE1, el(0x9F, "\x02"))));
  };
  const auto head = [](const std::string& entries) {
    return el(kInfo, el(0x2AD7B1, "\x0f\x42\x40")) + el(kTracks, entries);
  };
  // A SimpleBlock of `track` at `offset` ms.
  const auto block = [](char track, char offset, bool key) {
    return el(kSimpleBlock, std::string(1, static_cast<char>(0x80 | track)) +
                                std::string(1, '\0') + offset +
                                (key ? '\x80' : '\0') + "frame");
  };
  // The last audio packet: its DiscardPadding puts it in a BlockGroup.
  const auto lastAudio = [](char track, char offset) {
    return el(kBlockGroup,
              el(kBlock, std::string(1, static_cast<char>(0x80 | track)) +
                             std::string(1, '\0') + offset + '\0' + "opus") +
                  el(0x75A2, "\x10"));
  };
  // Our muxer's clusters: audio before video at equal times, an audio
  // packet every 20 ms, video every 40 ms.
  const auto clusters = [&](char video, char audio) {
    std::string c1 = el(kTimecode, "\x00"), c2 = el(kTimecode, "\x64");
    for (char t = 0; t < 100; t += 20) {
      c1 += block(audio, t, true);
      if (t % 40 == 0) c1 += block(video, t, t == 0);
    }
    c2 += block(audio, 0, true) + block(video, 0, true) + lastAudio(audio, 20);
    return el(kCluster, c1) + el(kCluster, c2) + el(kCues, "x");
  };
  const struct {
    const char* name;
    std::string bytes;
    Count want;
  } kCases[] = {
      {"video track 1, audio track 2",
       kHeader + el(kSegment, head(entry(1, 1) + entry(2, 2)) + clusters(1, 2)),
       {4, true}},
      {"video track 2, audio track 1",
       kHeader + el(kSegment, head(entry(1, 2) + entry(2, 1)) + clusters(2, 1)),
       {4, true}},
      {"the type before the number",
       kHeader + Open(kSegment) + head(entry(1, 2, true) + entry(2, 1, true)) +
           clusters(2, 1),
       {4, true}},
      {"no TrackType: track 1",
       kHeader + el(kSegment, kHead + clusters(1, 2)),
       {4, true}},
      {"each Segment names its own",
       kHeader +
           el(kSegment, head(entry(1, 2) + entry(2, 1)) + clusters(2, 1)) +
           kHeader + el(kSegment, kHead + clusters(1, 2)),
       {8, true}},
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
