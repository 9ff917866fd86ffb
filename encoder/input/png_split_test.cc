#include "encoder/input/png_split.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/testing/png_fixtures.h"
#include "encoder/testing/scripted_readers.h"

namespace encoder {
namespace {

const std::string kSig(kPNGSignature);

std::vector<std::string> Split(const std::string& input,
                               std::vector<size_t> sizes) {
  base::Queue<ByteView> q(kPNGQueueCapacity);
  ChunkedReader reader(input, std::move(sizes));
  std::vector<std::string> images;
  // The splitter blocks once the queue is full, so draining has to go on beside it; joining first
  // could wait forever.
  std::thread t([&] { splitPNGStream(reader, q, base::Signal()); });
  while (auto v = q.Take()) images.emplace_back(v->str());
  t.join();
  return images;
}

std::string Image(char fill, size_t body) {
  return kSig + std::string(body, fill);
}

TEST(SplitPNGTest, CutsAtSignatures) {
  const std::string a = Image('a', 100), b = Image('b', 3000);
  struct Case {
    const char* name;
    std::string input;
    std::vector<size_t> reads;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {65536}, {}},
      {"single", a, {65536}, {a}},
      {"back to back", a + b + a, {65536}, {a, b, a}},
      {"byte by byte", a + b, {1}, {a, b}},
      {"stray prefix dropped",
       "garbage" + std::string(20000, 'x') + a,
       {7},
       {a}},
      {"no signature", std::string(100000, 'z'), {65536}, {}},
      {"trailing bytes stay", a + b + "\n", {65536}, {a, b + "\n"}},
      {"signature only", kSig, {65536}, {kSig}},
      // The second signature arrives 3 + 5 bytes across two reads.
      {"split signature", a + b, {a.size() + 3, 65536}, {a, b}},
      {"split prefix signature", "xy" + a, {5, 65536}, {a}},
      {"signature inside data",
       a + "zz" + kSig + "tail",
       {4096},
       {a + "zz", kSig + "tail"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.input, c.reads), c.want) << c.name;
  }
}

TEST(SplitPNGTest, ManyImagesAcrossGrowingBlocks) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    // Bodies grow from 1000 bytes at i = 0 to 1,961,000 at i = 49, and neighbours differ in their
    // fill, so a cut in the wrong place shows up as a mismatch.
    want.push_back(Image(static_cast<char>('a' + i % 26), 1000 + i * 40000));
    input += want.back();
  }
  EXPECT_EQ(Split(input, {65536}), want);
  EXPECT_EQ(Split(input, {777, 13, 65536}), want);
}

// A budget that counts images by their own bytes undercounts the storage
// they keep: each block also holds the copy of the image that did not fit
// and room left unread. A tiny first image sizes the first block too small.
TEST(SplitPNGTest, ImagesAreChargedWithTheStorageTheyKeep) {
  std::string input = Image('t', 100);
  for (int i = 0; i < 60; ++i) input += Image('a', 300000);
  base::Queue<ByteView> q(100);
  ChunkedReader reader(input, {65536});
  std::thread t([&] { splitPNGStream(reader, q, base::Signal()); });
  std::vector<ByteView> held;  // every image kept, as a slow browser would
  while (auto v = q.Take()) held.push_back(*std::move(v));
  t.join();
  ASSERT_EQ(held.size(), 61u);
  size_t own = 0, charged = 0;
  for (const ByteView& v : held) {
    EXPECT_GE(v.held(), v.size());
    own += v.size();
    charged += v.held();
  }
  // Blocks of two and a half images leave a fifth of each unused by views.
  EXPECT_GT(charged, own + own / 10);
  EXPECT_LT(charged, 2 * own + (1 << 20));
}

// The search tests many positions at a time: signatures must be found at
// every offset from where it starts, past near misses that share the
// signature's first bytes.
TEST(SplitPNGTest, SignatureAtEveryOffsetPastNearMisses) {
  std::string input;
  std::vector<std::string> want;
  for (size_t n = 0; n < 80; ++n) {
    std::string body(n, 'q');
    // As i steps by 9, i % 6 is 0 or 3, so the near misses are the first 2 or 5 bytes of the
    // signature and no body holds a whole one.
    for (size_t i = 0; i + 2 <= n; i += 9)
      body.replace(i, 2, kSig.substr(0, 2 + i % 6));
    // Putting 5 bytes in place of 2 lengthens the body; cutting it back to n keeps the next
    // signature exactly n bytes after this one ends.
    body.resize(n);
    want.push_back(kSig + body);
    input += want.back();
  }
  EXPECT_EQ(Split(input, {65536}), want);
  EXPECT_EQ(Split(input, {31, 65536}), want);
}

// A failed read looks like end of input: what was pending is handed on.
TEST(SplitPNGTest, FailedReadEndsInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string a = Image('a', 10);
  ASSERT_EQ(write(fds[1], a.data(), a.size()), static_cast<ssize_t>(a.size()));
  // With the only write end closed, the reader meets the end of input after the bytes of `a`
  // instead of waiting for more.
  close(fds[1]);
  auto splitter = splitPNGFrames(std::make_unique<FdReader>(fds[0]));
  auto img = splitter->images.Take();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->str(), a);
  EXPECT_FALSE(splitter->images.Take());
  splitter->task.join();
  close(fds[0]);

  // Descriptor -1 makes the read itself fail; with nothing pending, the queue ends without an
  // image.
  auto bad = splitPNGFrames(std::make_unique<FdReader>(-1));
  EXPECT_FALSE(bad->images.Take());
  bad->task.join();
}

TEST(SplitPNGTest, StopEndsABlockedSplitter) {
  std::string input;
  // There must be more images than the queue holds, or the splitter would finish instead of
  // blocking on a put.
  for (int i = 0; i < 20; ++i) input += Image('q', 10);
  base::Queue<ByteView> q(kPNGQueueCapacity);
  base::Signal stop;
  ChunkedReader reader(input, {65536});
  std::thread t([&] { splitPNGStream(reader, q, stop); });
  while (q.Size() < kPNGQueueCapacity) std::this_thread::yield();
  stop.Close();
  t.join();
  size_t n = 0;
  while (q.Take()) ++n;
  // Images queued before the stop can still be taken, and the put that was blocked adds none.
  EXPECT_EQ(n, kPNGQueueCapacity);
}

TEST(PNGDimensionsTest, HeaderChecks) {
  auto ok = getPNGDimensions(fixtures::PNGHeader(640, 480));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->width, 640u);
  EXPECT_EQ(ok->height, 480u);
  // The width is read as unsigned, so the top bit gives 2147483648 and not a negative number. A
  // height of 0 passes too: judging the range is not this check's job.
  auto big = getPNGDimensions(fixtures::PNGHeader(0x80000000u, 0));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->width, 2147483648u);
  EXPECT_EQ(big->height, 0u);

  EXPECT_EQ(getPNGDimensions(kSig).error().text(), "png data too short");
  // 24 bytes get past the length check, so the error comes from the signature.
  EXPECT_EQ(getPNGDimensions(std::string(24, 'x')).error().text(),
            "invalid png magic");
  EXPECT_EQ(getPNGDimensions(fixtures::PNGHeader(1, 1, "IDAT")).error().text(),
            "first chunk is not IHDR");
}

// A parent may hand over a non-blocking descriptor: EAGAIN is a wait, not
// the end of input, and the splitter's stop still ends the wait.
TEST(FdReaderTest, NonBlockingInputIsWaitedForAndGivesWayToStop) {
  using namespace std::chrono_literals;
  auto nonblocking_pipe = [](int fds[2]) {
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK),
              0);
  };
  auto read_all = [](FdReader& r) {
    std::string got;
    uint8_t buf[16];
    for (;;) {
      auto res = r.Read(buf, sizeof buf);
      // The bytes are kept before `ended` is looked at, because one result can carry both the last
      // bytes and the end.
      got.append(reinterpret_cast<char*>(buf), res.n);
      if (res.ended) return got;
    }
  };
  {
    int fds[2];
    nonblocking_pipe(fds);
    std::thread writer([w = fds[1]] {
      for (const char* part : {"abc", "def"}) {
        // The pause lets the reader find the pipe empty before each part, which is the EAGAIN
        // case.
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::write(w, part, 3), 3);
      }
      ::close(w);
    });
    FdReader r(fds[0]);
    EXPECT_EQ(read_all(r), "abcdef");
    writer.join();
    ::close(fds[0]);
  }
  {
    int fds[2];
    nonblocking_pipe(fds);  // stays open and empty
    FdReader r(fds[0]);
    base::Signal stop;
    r.StopOn(stop);
    std::thread stopper([stop] {
      std::this_thread::sleep_for(50ms);
      stop.Close();
    });
    // The write end is still open, so only the stop can end this read.
    EXPECT_EQ(read_all(r), "");
    stopper.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace encoder
