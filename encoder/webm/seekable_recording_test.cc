// The recorder's stream made seekable: recorded and crafted streams, fed in
// pieces split anywhere, read back by a small EBML reader of the test's own.
#include "encoder/webm/seekable_recording.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/webm/ebml.h"

namespace encoder::webm {
namespace {

// --- Writing streams --------------------------------------------------------

std::string ID(uint32_t id) {
  std::string s;
  PutID(s, id);
  return s;
}
std::string el(uint32_t id, const std::string& payload, int size_len = 0) {
  std::string s = ID(id);
  if (size_len == 0) {
    PutSize(s, payload.size());
  } else {
    PutSizeIn(s, payload.size(), size_len);
  }
  return s + payload;
}
// The header of an element of unknown size, its size field `len` bytes.
std::string Open(uint32_t id, int len = 8) {
  std::string s = ID(id);
  s += static_cast<char>(0xFF >> (len - 1));
  s.append(static_cast<size_t>(len - 1), '\xff');
  return s;
}
std::string U(uint32_t id, uint64_t v) {
  std::string s;
  PutUint(s, id, v);
  return s;
}

const std::string kHeader = el(kEBML, el(kDocType, "webm"));
const std::string kInfoEl =
    el(kInfo, U(kTimecodeScale, 1'000'000) + el(kMuxingApp, "Chrome"));
const std::string kTracksEl =
    el(kTracks, el(kTrackEntry, U(kTrackNumber, 1) + el(kCodecID, "V_VP9")));
const std::string kHead = kHeader + Open(kSegment) + kInfoEl + kTracksEl;

// A block of track 1 at `offset` from its Cluster's time.
std::string blockBody(int16_t offset, uint8_t flags, int n = 20) {
  std::string s = "\x81";
  s += static_cast<char>(static_cast<uint16_t>(offset) >> 8);
  s += static_cast<char>(offset & 0xFF);
  s += static_cast<char>(flags);
  return s + std::string(static_cast<size_t>(n), '\x55');
}
std::string SB(int16_t offset, bool key) {
  return el(kSimpleBlock, blockBody(offset, key ? 0x80 : 0));
}
// As the browser writes them: a key frame refers to nothing.
std::string BG(int16_t offset, bool key) {
  std::string body = el(kBlock, blockBody(offset, 0));
  if (!key) body += el(kReferenceBlock, "\xdf");
  return el(kBlockGroup, body);
}
std::string Cluster(uint64_t time, const std::string& blocks,
                    int unknown_len = 8) {
  return Open(kCluster, unknown_len) + U(kTimecode, time) + blocks;
}
std::string SizedCluster(uint64_t time, const std::string& blocks) {
  return el(kCluster, U(kTimecode, time) + blocks);
}

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(OXL_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- Running it -------------------------------------------------------------

// What a run gives out: the bytes written as they came, and the end step.
struct Given {
  std::string written;
  std::optional<Ending> ending;
  int64_t frames = 0;
};

std::string Describe(const std::optional<Ending>& e) {
  if (!e) return "none";
  std::string s = "cut " + std::to_string(e->cut_to) + " cues " + e->cues;
  for (const auto& [at, bytes] : e->patches) {
    s += " @" + std::to_string(at) + ":" + bytes;
  }
  return s;
}

Given Feed(const std::vector<std::string_view>& pieces) {
  WebMFrameCounter scanner;
  SeekableRecording r(scanner);
  Given g;
  for (std::string_view p : pieces) {
    for (std::string_view out : r.Feed(p)) g.written += out;
  }
  g.written += r.Flush();
  g.ending = r.End();
  g.frames = scanner.frames();
  return g;
}

// The same whatever the cut: whole, byte by byte and in two pieces at every
// point.
Given FeedEverySplit(std::string_view s) {
  const Given whole = Feed({s});
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
  const Given one = Feed(bytes);
  EXPECT_TRUE(one.written == whole.written) << "fed byte by byte";
  EXPECT_EQ(Describe(one.ending), Describe(whole.ending));
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    const Given two = Feed({s.substr(0, cut), s.substr(cut)});
    if (two.written != whole.written ||
        Describe(two.ending) != Describe(whole.ending)) {
      ADD_FAILURE() << "cut at " << cut;
      break;
    }
  }
  return whole;
}

// A file in memory with `prefix` before the stream, as `{ printf x;
// oxl-encoder; } > f` makes; what it holds once the end step ran.
std::string Finished(const Given& g, const std::string& prefix = "") {
  const int fd = memfd_create("seekable", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, prefix.data(), prefix.size()),
            static_cast<ssize_t>(prefix.size()));
  EXPECT_TRUE(CanRewrite(fd));
  FdOutput out(fd);
  EXPECT_FALSE(out.Write(g.written));
  if (g.ending) {
    EXPECT_FALSE(ApplyEnding(out, *g.ending));
  }
  const off_t size = lseek(fd, 0, SEEK_END);
  std::string s(static_cast<size_t>(size), '\0');
  EXPECT_EQ(pread(fd, s.data(), s.size(), 0), size);
  close(fd);
  EXPECT_EQ(s.substr(0, prefix.size()), prefix);
  return s.substr(prefix.size());
}

// --- Reading it back, as a player would ------------------------------------

struct El {
  uint32_t id = 0;
  size_t start = 0, data = 0, end = 0;
  bool unknown = false;
};

// The element at `at`; an unknown size ends at `to`, or for a Cluster at
// the next element of the Segment.
std::optional<El> elementAt(std::string_view s, size_t at, size_t to) {
  if (at >= s.size()) return std::nullopt;
  El e;
  e.start = at;
  const auto b = static_cast<uint8_t>(s[at]);
  const int id_len = __builtin_clz(b) - 23;
  if (b == 0 || id_len > 4 || at + id_len >= s.size()) return std::nullopt;
  for (int i = 0; i < id_len; ++i) e.id = (e.id << 8) | uint8_t(s[at + i]);
  size_t p = at + static_cast<size_t>(id_len);
  const auto sb = static_cast<uint8_t>(s[p]);
  const int len = __builtin_clz(sb) - 23;
  if (sb == 0 || p + len > s.size()) return std::nullopt;
  uint64_t size = sb & (0xFF >> len);
  for (int i = 1; i < len; ++i) size = (size << 8) | uint8_t(s[p + i]);
  e.data = p + static_cast<size_t>(len);
  e.unknown = size == (uint64_t{1} << (7 * len)) - 1;
  if (!e.unknown) {
    e.end = e.data + size;
    return e.end <= to ? std::optional<El>(e) : std::nullopt;
  }
  e.end = to;
  if (e.id == kCluster) {
    for (size_t c = e.data; c < to;) {
      std::optional<El> child = elementAt(s, c, to);
      if (!child) break;
      if (child->id == kCluster || child->id == kCues) {
        e.end = c;
        break;
      }
      c = child->end;
    }
  }
  return e;
}

std::vector<El> children(std::string_view s, const El& parent) {
  std::vector<El> out;
  for (size_t at = parent.data; at < parent.end;) {
    std::optional<El> e = elementAt(s, at, parent.end);
    if (!e) break;
    out.push_back(*e);
    at = e->end;
  }
  return out;
}

uint64_t uintOf(std::string_view s, const El& e) {
  uint64_t v = 0;
  for (size_t i = e.data; i < e.end; ++i) v = (v << 8) | uint8_t(s[i]);
  return v;
}
const El* find(const std::vector<El>& els, uint32_t id) {
  for (const El& e : els) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// What a player finds in a finished file.
struct Read {
  bool segment_sized = false;
  double duration = -1;        // -1: none
  std::vector<uint64_t> cues;  // their times; each checked to point at a
                               // Cluster that begins with a key frame then
  int clusters = 0, sized_clusters = 0;
  bool seek_head_right = false;  // every entry points at its element
  bool operator==(const Read&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Read& r) {
  os << "segment " << (r.segment_sized ? "sized" : "open") << ", duration "
     << r.duration << ", cues";
  for (uint64_t t : r.cues) os << " " << t;
  return os << ", clusters " << r.sized_clusters << "/" << r.clusters
            << " sized, seek head " << (r.seek_head_right ? "right" : "wrong");
}

// A Cluster's first block: its time and whether it is a key frame.
std::optional<std::pair<uint64_t, bool>> firstBlock(std::string_view s,
                                                    const El& cluster) {
  const std::vector<El> kids = children(s, cluster);
  const El* tc = find(kids, kTimecode);
  if (!tc) return std::nullopt;
  for (const El& k : kids) {
    El block = k;
    bool key = false;
    if (k.id == kBlockGroup) {
      const std::vector<El> g = children(s, k);
      const El* b = find(g, kBlock);
      if (!b) return std::nullopt;
      block = *b;
      key = find(g, kReferenceBlock) == nullptr;
    } else if (k.id != kSimpleBlock) {
      continue;
    } else {
      key = uint8_t(s[k.data + 3]) & 0x80;
    }
    const auto off = static_cast<int16_t>((uint8_t(s[block.data + 1]) << 8) |
                                          uint8_t(s[block.data + 2]));
    return std::pair{uintOf(s, *tc) + off, key};
  }
  return std::nullopt;
}

Read ReadBack(std::string_view s) {
  Read r;
  const std::optional<El> head = elementAt(s, 0, s.size());
  EXPECT_TRUE(head && head->id == kEBML);
  if (!head) return r;
  const std::optional<El> seg = elementAt(s, head->end, s.size());
  EXPECT_TRUE(seg && seg->id == kSegment);
  if (!seg) return r;
  r.segment_sized = !seg->unknown;
  EXPECT_EQ(seg->end, s.size());
  const std::vector<El> kids = children(s, *seg);
  if (!kids.empty() && kids.back().end != seg->end) ADD_FAILURE() << "trail";
  const auto at = [&](uint64_t pos) -> const El* {
    for (const El& k : kids) {
      if (k.start == seg->data + pos) return &k;
    }
    return nullptr;
  };
  if (const El* info = find(kids, kInfo)) {
    const std::vector<El> ik = children(s, *info);
    if (const El* d = find(ik, kDuration)) {
      uint64_t bits = uintOf(s, *d);
      std::memcpy(&r.duration, &bits, 8);
    }
  }
  if (const El* sh = find(kids, kSeekHead)) {
    r.seek_head_right = true;
    for (const El& seek : children(s, *sh)) {
      const std::vector<El> sk = children(s, seek);
      const El* id = find(sk, kSeekID);
      const El* pos = find(sk, kSeekPosition);
      const El* target = id && pos ? at(uintOf(s, *pos)) : nullptr;
      if (!target || target->id != uintOf(s, *id)) r.seek_head_right = false;
    }
  }
  size_t key_clusters = 0;
  for (const El& k : kids) {
    if (k.id != kCluster) continue;
    ++r.clusters;
    if (!k.unknown) ++r.sized_clusters;
    const auto first = firstBlock(s, k);
    if (first && first->second) ++key_clusters;
  }
  if (const El* cues = find(kids, kCues)) {
    for (const El& point : children(s, *cues)) {
      const std::vector<El> pk = children(s, point);
      const El* time = find(pk, kCueTime);
      const El* tp = find(pk, kCueTrackPositions);
      if (!time || !tp) {
        ADD_FAILURE() << "bad cue point";
        continue;
      }
      r.cues.push_back(uintOf(s, *time));
      const std::vector<El> positions = children(s, *tp);
      const El* pos = find(positions, kCueClusterPosition);
      const El* cluster = pos ? at(uintOf(s, *pos)) : nullptr;
      const auto first = cluster && cluster->id == kCluster
                             ? firstBlock(s, *cluster)
                             : std::nullopt;
      EXPECT_TRUE(first && first->first == uintOf(s, *time) && first->second)
          << "cue at " << uintOf(s, *time);
    }
  }
  EXPECT_EQ(r.cues.size(), key_clusters) << "every key frame's Cluster cued";
  return r;
}

// Every element of `s` is where a reader expects it, and counts `frames`.
void ExpectReadable(std::string_view s, int64_t frames) {
  WebMFrameCounter c;
  c.Feed(s);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.frames(), frames);
}

// --- The tests ------------------------------------------------------------

// Streams the browser recorded (5 and 25 frames 100 ms apart; 36 frames a
// second apart in two Clusters): the Clusters begin with key frames and
// get a cue each and their size; the Duration is the last frame's time
// plus the interval before it.
TEST(SeekableRecordingTest, RecordedStreamsInAnySplit) {
  const struct {
    const char* file;
    int64_t frames;
    int clusters;
    size_t cues;
  } kCases[] = {
      {"paced_5_frames.webm", 5, 1, 1},
      {"paced_25_frames.webm", 25, 1, 1},
      // One frame a second: the second Cluster begins on no key frame.
      {"paced_36_frames_two_clusters.webm", 36, 2, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string in = ReadTestdata(c.file);
    ASSERT_FALSE(in.empty());
    const Given g = FeedEverySplit(in);
    ASSERT_TRUE(g.ending);
    EXPECT_EQ(g.ending->cut_to, -1);
    // The bytes written before the end step read as the recording did.
    ExpectReadable(g.written, c.frames);
    const std::string out = Finished(g);
    ExpectReadable(out, c.frames);
    const Read r = ReadBack(out);
    EXPECT_TRUE(r.segment_sized);
    EXPECT_TRUE(r.seek_head_right);
    EXPECT_EQ(r.clusters, c.clusters);
    EXPECT_EQ(r.sized_clusters, c.clusters);
    EXPECT_EQ(r.cues.size(), c.cues);
    EXPECT_GT(r.duration, 0);
    // After the head every byte passes unchanged but for the Clusters'
    // sizes, and the Cues follow.
    const size_t first = in.find(ID(kCluster));
    const size_t added = out.find(ID(kCluster)) - first;
    std::string body = out.substr(first + added, in.size() - first);
    for (size_t at = first; at < in.size();) {
      const std::optional<El> cluster = elementAt(in, at, in.size());
      ASSERT_TRUE(cluster && cluster->id == kCluster);
      body.replace(at - first + 4, 8, in, at + 4, 8);
      at = cluster->end;
    }
    EXPECT_EQ(body, in.substr(first));
    EXPECT_EQ(out.substr(in.size() + added, 4), ID(kCues));
  }
}

// The head, byte by byte: a 68-byte Void after the Segment's header, the
// Info's size grown by 11 for the 11-byte Void at its end, the rest as it
// was. Then the end step fills the Voids.
TEST(SeekableRecordingTest, HeadGetsRoomAndNothingElse) {
  const std::string in = ReadTestdata("paced_5_frames.webm");
  const size_t seg = in.find(ID(kSegment));
  const size_t info = in.find(ID(kInfo));
  const size_t tracks = in.find(ID(kTracks));
  const size_t cluster = in.find(ID(kCluster));
  ASSERT_EQ(info, seg + 12);  // an eight-byte unknown size
  const auto info_size = static_cast<uint8_t>(in[info + 4]);
  ASSERT_LT(info_size & 0x7F, 127 - 11);  // a one-byte size that stays one
  std::string want = in.substr(0, info);
  PutVoid(want, kSeekHeadRoom);
  want += in.substr(info, 4);
  want += static_cast<char>(info_size + kDurationRoom);
  want += in.substr(info + 5, tracks - info - 5);
  PutVoid(want, kDurationRoom);
  want += in.substr(tracks);
  const Given g = Feed({in});
  EXPECT_EQ(g.written, want);
  EXPECT_EQ(g.written.size() - in.size(), 68u + 11u);
  EXPECT_EQ(g.written.find(ID(kCluster)), cluster + 79);
}

TEST(SeekableRecordingTest, CraftedStreams) {
  const std::string sbs = SB(0, true) + SB(33, false) + SB(66, false);
  const struct {
    const char* name;
    std::string bytes;
    int64_t frames;  // whole frames left
    bool cut;
    Read want;
  } kCases[] = {
      {"SimpleBlocks, a Cluster that begins with no key frame gets no cue",
       kHead + Cluster(0, sbs) + Cluster(100, SB(0, false) + SB(33, false)) +
           Cluster(200, SB(0, true) + SB(40, false)),
       7,
       false,
       {true, 280, {0, 200}, 3, 3, true}},
      {"BlockGroups, the key frame a block without reference",
       kHead + Cluster(1000, BG(0, true) + BG(500, false)) +
           Cluster(2000, BG(0, false)) + Cluster(3000, BG(0, true)),
       4,
       false,
       {true, 4000, {1000, 3000}, 3, 3, true}},
      {"known-size Clusters keep their sizes",
       kHead + SizedCluster(0, sbs) + SizedCluster(100, SB(0, true)),
       4,
       false,
       {true, 134, {0, 100}, 2, 2, true}},
      {"a one-byte unknown size too short for the size stays unknown",
       kHead + Cluster(0, sbs + sbs, 1) + Cluster(100, SB(0, true)),
       7,
       false,
       {true, 134, {0, 100}, 2, 1, true}},
      {"a one-byte unknown size that can hold it gets it",
       kHead + Cluster(0, sbs, 1) + Cluster(100, SB(0, true)),
       4,
       false,
       {true, 134, {0, 100}, 2, 2, true}},
      {"cut inside a block: back to the last whole one",
       (kHead + Cluster(0, sbs) + Cluster(100, SB(0, true) + SB(30, false)))
           .substr(0, kHead.size() + Cluster(0, sbs).size() +
                          Cluster(100, SB(0, true)).size() + 10),
       4,
       true,
       {true, 134, {0, 100}, 2, 2, true}},
      {"cut inside a known-size Cluster: back to its start",
       (kHead + Cluster(0, sbs) +
        SizedCluster(100, SB(0, true) + SB(30, false)))
           .substr(0, kHead.size() + Cluster(0, sbs).size() + 30),
       3,
       true,
       {true, 99, {0}, 1, 1, true}},
      {"cut inside a Cluster's header",
       (kHead + Cluster(0, sbs) + Cluster(100, SB(0, true)))
           .substr(0, kHead.size() + Cluster(0, sbs).size() + 6),
       3,
       true,
       {true, 99, {0}, 1, 1, true}},
      {"no key frame at all: no Cues, and the SeekHead says so",
       kHead + Cluster(0, SB(0, false) + SB(10, false)),
       2,
       false,
       {true, 20, {}, 1, 1, true}},
      {"a single frame lasts one tick",
       kHead + Cluster(0, SB(0, true)),
       1,
       false,
       {true, 1, {0}, 1, 1, true}},
      {"a Cluster with no block",
       kHead + Cluster(0, "") + Cluster(5, SB(0, true)),
       1,
       false,
       {true, 6, {5}, 2, 2, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Given g = FeedEverySplit(c.bytes);
    ASSERT_TRUE(g.ending);
    EXPECT_EQ(g.ending->cut_to >= 0, c.cut);
    const std::string out = Finished(g);
    ExpectReadable(out, c.frames);
    EXPECT_EQ(ReadBack(out), c.want);
  }
}

// An Info too long for its one-byte size to take eleven more bytes gets a
// two-byte size.
TEST(SeekableRecordingTest, InfoSizeFieldGrowsWhenItMust) {
  const std::string info = el(kInfo, U(kTimecodeScale, 1'000'000) +
                                         el(kMuxingApp, std::string(110, 'a')));
  ASSERT_EQ(info.size(), 4 + 1 + 120u);
  const std::string in = kHeader + Open(kSegment) + info + kTracksEl +
                         Cluster(0, SB(0, true) + SB(20, false));
  const Given g = FeedEverySplit(in);
  EXPECT_EQ(g.written.size(), in.size() + 68 + 1 + 11);
  const Read r = ReadBack(Finished(g));
  EXPECT_EQ(r, (Read{true, 40, {0}, 1, 1, true}));
}

// The offsets count from where the stream begins in the file.
TEST(SeekableRecordingTest, StreamAfterOtherBytes) {
  const std::string in = ReadTestdata("paced_36_frames_two_clusters.webm");
  const Given g = Feed({in});
  const std::string out = Finished(g, "x");
  ExpectReadable(out, 36);
  const Read r = ReadBack(out);
  EXPECT_TRUE(r.seek_head_right);
  EXPECT_EQ(r.cues.size(), 1u);
  EXPECT_EQ(r.sized_clusters, 2);
}

// Heads of any other shape pass unchanged and get no end step.
TEST(SeekableRecordingTest, OtherStreamsPassUnchanged) {
  const std::string body = Cluster(0, SB(0, true));
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"a Segment of known size",
       kHeader +
           el(kSegment, kInfoEl + kTracksEl + SizedCluster(0, SB(0, true)))},
      {"a SeekHead already", kHeader + Open(kSegment) + el(kSeekHead, "") +
                                 kInfoEl + kTracksEl + body},
      {"a Duration already",
       kHeader + Open(kSegment) +
           el(kInfo, U(kTimecodeScale, 1'000'000) +
                         el(kDuration, std::string(4, '\0'))) +
           kTracksEl + body},
      {"no Info", kHeader + Open(kSegment) + kTracksEl + body},
      {"not WebM", "640x480;" + kHead + body},
      {"no Cluster", kHead},
      {"an empty stream", ""},
      {"a second stream before a Cluster", kHead + kHead + body},
      {"a head longer than a recorder's",
       kHeader + Open(kSegment) + kInfoEl + kTracksEl +
           el(kTags, std::string(kMaxHeadBytes + 8192, 't')) + body},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // In pieces, as the recorder's chunks come, so that a long head is
    // held piece by piece.
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < c.bytes.size(); at += 4096) {
      pieces.push_back(std::string_view(c.bytes).substr(at, 4096));
    }
    const Given g = Feed(pieces);
    EXPECT_TRUE(g.written == c.bytes) << g.written.size();
    EXPECT_FALSE(g.ending);
  }
}

// Input that stops making sense after the head is written as it came, and
// the file keeps its Voids: nothing is cut that was not understood.
TEST(SeekableRecordingTest, GarbageAfterTheHeadGetsNoEndStep) {
  const std::string in =
      kHead + Cluster(0, SB(0, true)) + std::string("\0\0\0", 3) + SB(5, false);
  const Given g = FeedEverySplit(in);
  EXPECT_FALSE(g.ending);
  EXPECT_EQ(g.written.size(), in.size() + 79);
  EXPECT_EQ(g.written.substr(g.written.find(ID(kCluster))),
            in.substr(in.find(ID(kCluster))));
}

// Only a regular file opened without O_APPEND can be written back.
TEST(SeekableRecordingTest, CanRewriteOnlyPlainFiles) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(CanRewrite(fds[1]));
  close(fds[0]);
  close(fds[1]);
  char path[] = "/tmp/oxl_seekable_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(CanRewrite(fd));
  for (int flags : {O_WRONLY | O_APPEND, O_RDONLY}) {
    const int other = open(path, flags | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(CanRewrite(other)) << flags;
    close(other);
  }
  close(fd);
  unlink(path);
}

}  // namespace
}  // namespace encoder::webm
