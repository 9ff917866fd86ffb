#include "encoder/webcodecs/frame_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "encoder/testing/eventually.h"

namespace encoder::webcodecs {
namespace {

using fixtures::Eventually;

// A frame of `n` bytes whose first bytes name it.
FrameRecord Frame(int64_t i, size_t n = 16) {
  std::string text = "frame " + std::to_string(i);
  text.resize(std::max(n, text.size()), '.');
  auto bytes = std::make_shared<const std::string>(std::move(text));
  FrameRecord f;
  f.data = ByteView(bytes, reinterpret_cast<const uint8_t*>(bytes->data()),
                    bytes->size());
  return f;
}

// What the server answered, in order: "200 S=n" for a claim, "200 #i" for
// frame i, "204", "404", "fail".
struct Replies final : RequestReplies {
  void Fulfill(brpclient::fetch::FulfillRequestArgs args,
               FrameSent frame) override {
    std::string text = args.requestId + " " + std::to_string(args.responseCode);
    for (const auto& h : args.responseHeaders) {
      if (h.name == "X-Segment") text += " S=" + h.value;
      if (h.name == "X-Frame-Index") text += " #" + h.value;
      if (h.name == "X-Segment-Frames") lengths.push_back(h.value);
    }
    if (frame.index >= 0) last_frame = frame;
    got.push_back(text);
  }
  void Fail(std::string id) override { got.push_back(id + " fail"); }
  int64_t Member() const override { return member; }
  std::vector<std::string> Take() { return std::exchange(got, {}); }

  std::vector<std::string> got;
  std::vector<std::string> lengths;  // the X-Segment-Frames told
  FrameSent last_frame;
  int64_t member = 0;
};

// Encoded output that waits as long as the test says.
struct Backlog final : MuxOutput {
  base::Error Write(std::string_view) override { return {}; }
  bool Seekable() const override { return false; }
  base::Error WriteAt(int64_t, std::string_view) override { return {}; }
  size_t Waiting() const override { return waiting; }
  base::Error Flush() override { return {}; }
  void OnWritten(std::function<void()>) override {}
  std::atomic<size_t> waiting{0};
};

// A server on a store at 10 frames a second: segments of 10 frames.
struct Served {
  explicit Served(const MuxOutput& output, size_t budget_bytes = 1 << 20,
                  bool spread = false)
      : budget(budget_bytes),
        store(FrameClock{FrameRate{10, 1}}, &budget, spread),
        server({store, output, budget, activity,
                [this] { return writing.load(); },
                [this](int64_t index, int64_t segment, const base::Error& e) {
                  cuts.push_back({index, segment, e.text()});
                },
                spread}) {}

  void Ask(const std::string& id, const std::string& url) {
    server.Handle(replies, {id, url, "GET"});
  }
  void Frame(const std::string& id, int64_t s, int64_t n) {
    FrameBy(replies, id, s, n);
  }
  // The same from another browser's session; a claim with `query` after
  // the claim's address.
  void ClaimBy(Replies& r, const std::string& id,
               const std::string& query = "") {
    server.Handle(r, {id, std::string(kSegmentURL) + query, "GET"});
  }
  void FrameBy(Replies& r, const std::string& id, int64_t s, int64_t n) {
    server.Handle(r, {id,
                      std::string(kFrameURL) + std::to_string(s) + "/" +
                          std::to_string(n),
                      "GET"});
  }

  ByteBudget budget;
  FrameStore store;
  Activity activity;
  std::atomic<int64_t> writing{0};
  struct Cut {
    int64_t index, segment;
    std::string why;
  };
  std::vector<Cut> cuts;
  FrameServer server;
  Replies replies;
};

TEST(FrameServerTest, AnswersThePageItsClaimsAndItsFramesAndNothingElse) {
  Backlog out;
  Served s(out);
  s.Ask("p", kPageURL);
  s.Ask("x", "https://example.com/");
  s.server.Handle(s.replies, {"post", kSegmentURL, "POST"});
  s.Ask("bad", std::string(kFrameURL) + "0/x");
  EXPECT_EQ(s.replies.Take(), (std::vector<std::string>{
                                  "p 200", "x fail", "post fail", "bad fail"}));
  // Claims wait for their segment; frames for their frame.
  s.Ask("c0", kSegmentURL);
  s.Ask("c1", kSegmentURL);
  s.Frame("f0", 0, 0);
  EXPECT_TRUE(s.replies.Take().empty());
  for (int64_t i = 0; i < 12; ++i) s.store.Add(Frame(i));
  s.server.RetryParked();
  EXPECT_EQ(s.replies.Take(), (std::vector<std::string>{
                                  "c0 200 S=0", "c1 200 S=1", "f0 200 #0"}));
  // Past a closed segment's end, 204; a frame handed out before, 404.
  s.Frame("end", 0, 10);
  s.Frame("again", 0, 0);
  s.Frame("f11", 1, 1);
  EXPECT_EQ(s.replies.Take(),
            (std::vector<std::string>{"end 204", "again 404", "f11 200 #11"}));
  // No more segments once the input is over: the next claim gets 204.
  s.Ask("c2", kSegmentURL);
  EXPECT_TRUE(s.replies.Take().empty());
  s.store.End();
  s.server.RetryParked();
  s.Ask("c3", kSegmentURL);
  EXPECT_EQ(s.replies.Take(), (std::vector<std::string>{"c2 204", "c3 204"}));
}

// Live or a file, output that waits for its reader or its disk holds the
// page back until it has gone out.
TEST(FrameServerTest, WaitingOutputHoldsFramesBackForALiveStreamAndAFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<int64_t> written{0};
  {
    // A file task whose "disk" is a pipe nobody reads for now.
    FileOutput file(fds[1], written);
    Backlog live;
    for (MuxOutput* out : std::vector<MuxOutput*>{&live, &file}) {
      SCOPED_TRACE(out == &live ? "live" : "file");
      Served s(*out);
      s.store.Add(Frame(0));
      s.store.Add(Frame(1));
      if (out == &live) {
        live.waiting = kOutputWaitingLimit + 1;
      } else {
        const std::string block(kOutputWaitingLimit * 2, 'x');
        ASSERT_FALSE(file.Write(block));
        EXPECT_GT(file.Waiting(), kOutputWaitingLimit);
      }
      EXPECT_TRUE(s.server.HeldBack());
      s.Frame("f0", 0, 0);
      EXPECT_TRUE(s.replies.Take().empty());
      // The file's task tells when its bytes went out, as the engine has it.
      file.OnWritten([&] { s.server.Poke(); });
      const base::Signal woken = s.server.Wakeup();
      if (out == &live) {
        live.waiting = 0;
      } else {
        std::vector<char> sink(1 << 16);
        for (size_t left = kOutputWaitingLimit * 2; left > 0;) {
          const ssize_t n = ::read(fds[0], sink.data(), sink.size());
          ASSERT_GT(n, 0);
          left -= static_cast<size_t>(n);
        }
        EXPECT_TRUE(Eventually([&] { return file.Waiting() == 0; }));
        EXPECT_TRUE(woken.WaitFor(fixtures::kPatience));
      }
      file.OnWritten(nullptr);
      EXPECT_FALSE(s.server.HeldBack());
      s.server.RetryParked();
      EXPECT_EQ(s.replies.Take(), (std::vector<std::string>{"f0 200 #0"}));
    }
    EXPECT_EQ(written.load(), static_cast<int64_t>(kOutputWaitingLimit * 2));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A full budget holds back frames of later segments than the one being
// written, never that one's: it alone can drain the budget.
TEST(FrameServerTest, AFullBudgetHoldsBackOnlyLaterSegments) {
  Backlog out;
  Served s(out, /*budget_bytes=*/100);
  for (int64_t i = 0; i < 20; ++i) s.store.Add(Frame(i, 10));
  EXPECT_EQ(s.budget.held(), 200u);
  EXPECT_TRUE(s.budget.Full());
  s.Frame("later", 1, 0);
  s.Frame("now", 0, 0);
  EXPECT_EQ(s.replies.Take(), (std::vector<std::string>{"now 200 #0"}));
  EXPECT_EQ(s.budget.held(), 190u);  // what is handed out is let go
  // The muxer moves on to segment 1: its frames are the ones written now.
  s.writing = 1;
  s.server.RetryParked();
  EXPECT_EQ(s.replies.Take(), (std::vector<std::string>{"later 200 #10"}));
}

// A frame that cannot be sent cuts the input before it: its request ends
// the segment, later segments are gone, and the run is told.
TEST(FrameServerTest, AFrameNotSentCutsTheInputBeforeIt) {
  Backlog out;
  Served s(out);
  for (int64_t i = 0; i < 25; ++i) s.store.Add(Frame(i));
  s.Frame("f13", 1, 3);
  ASSERT_EQ(s.replies.Take(), (std::vector<std::string>{"f13 200 #13"}));
  const auto end = s.server.FrameNotSent("f13", s.replies.last_frame,
                                         base::Error::New("too large"));
  EXPECT_EQ(end.requestId, "f13");
  EXPECT_EQ(end.responseCode, 204);
  ASSERT_EQ(s.cuts.size(), 1u);
  EXPECT_EQ(s.cuts[0].index, 13);
  EXPECT_EQ(s.cuts[0].segment, 1);
  EXPECT_EQ(s.cuts[0].why, "too large");
  s.Frame("f12", 1, 2);
  s.Frame("f14", 1, 4);
  s.Frame("f20", 2, 0);
  s.Ask("c", kSegmentURL);  // 0 and 1 were not claimed; 2 is gone
  EXPECT_EQ(s.replies.Take(),
            (std::vector<std::string>{"f12 200 #12", "f14 204", "f20 204",
                                      "c 200 S=0"}));
  EXPECT_EQ(s.store.EndTimeUs(), 1'300'000);
  EXPECT_EQ(s.budget.held(), 12u * 16u);  // frames 0-11 are still held
}

// Several browsers: a lost browser's segments go back, lowest first, to
// the next claims, their frames served again; a segment is committed once,
// by its holder; claims end only once every segment is committed.
TEST(FrameServerTest, ALostBrowsersSegmentsGoToTheOthers) {
  Backlog out;
  Served s(out, 1 << 20, /*spread=*/true);
  Replies a, b;
  b.member = 1;
  for (int64_t i = 0; i < 30; ++i) s.store.Add(Frame(i));
  s.store.End();
  s.ClaimBy(a, "a0");
  s.ClaimBy(b, "b1");
  s.ClaimBy(b, "b2");
  s.FrameBy(b, "bf", 1, 0);
  EXPECT_EQ(a.Take(), (std::vector<std::string>{"a0 200 S=0"}));
  EXPECT_EQ(b.Take(), (std::vector<std::string>{"b1 200 S=1", "b2 200 S=2",
                                                "bf 200 #10"}));
  EXPECT_TRUE(s.server.Commit(0, 0));
  EXPECT_FALSE(s.server.Commit(1, 0)) << "segment 1 is b's";
  // No segment left, but b's may come back: a's claim waits, and so does
  // b's, but b holds segments it owes, and is not excused by that wait.
  s.ClaimBy(a, "a3");
  EXPECT_TRUE(a.Take().empty());
  EXPECT_FALSE(s.server.Waiting(1));
  EXPECT_TRUE(s.server.Waiting(0));
  s.ClaimBy(b, "b3");
  EXPECT_TRUE(b.Take().empty());
  EXPECT_FALSE(s.server.Waiting(1));
  EXPECT_EQ(s.server.Lost(1), (std::vector<int64_t>{1, 2}));
  s.server.RetryParked();
  s.ClaimBy(a, "a4");
  s.FrameBy(a, "af", 1, 0);
  EXPECT_EQ(a.Take(), (std::vector<std::string>{"a3 200 S=1", "a4 200 S=2",
                                                "af 200 #10"}));
  // The lost browser's late requests fail, and its segment end is refused.
  s.FrameBy(b, "late", 2, 0);
  EXPECT_EQ(b.Take(), (std::vector<std::string>{"late fail"}));
  EXPECT_FALSE(s.server.Commit(1, 1));
  EXPECT_TRUE(s.server.Commit(1, 0));
  s.ClaimBy(a, "a5");
  EXPECT_TRUE(a.Take().empty());
  EXPECT_FALSE(s.server.AllCommitted());
  EXPECT_TRUE(s.server.Commit(2, 0));
  s.server.RetryParked();
  EXPECT_EQ(a.Take(), (std::vector<std::string>{"a5 204"}));
  EXPECT_TRUE(s.server.AllCommitted());
}

// A browser is lost holding segment 0 while the other's segment 1 waits
// for a frame the full budget keeps from being read: segment 1 goes back,
// its holder's requests for it are answered 409, and its next claims get
// segment 0 first, then segment 1 again, whose frames it is then served.
TEST(FrameServerTest, ASegmentWaitingOnTheFullBudgetGoesBackForARedo) {
  Backlog out;
  Served s(out, /*budget_bytes=*/100, /*spread=*/true);
  Replies a, b;
  b.member = 1;
  for (int64_t i = 0; i < 15; ++i) s.store.Add(Frame(i));  // 1 is open
  ASSERT_TRUE(s.budget.Full());
  s.ClaimBy(a, "a0");
  s.ClaimBy(b, "b1");
  EXPECT_EQ(a.Take(), (std::vector<std::string>{"a0 200 S=0"}));
  EXPECT_EQ(b.Take(), (std::vector<std::string>{"b1 200 S=1"}));
  // Later segments wait while the budget is full and nothing is redone.
  s.FrameBy(b, "b14", 1, 4);
  s.FrameBy(b, "b15", 1, 5);
  EXPECT_TRUE(b.Take().empty());
  EXPECT_EQ(s.server.Lost(0), (std::vector<int64_t>{0}));
  s.server.RetryParked();
  s.server.RetryParked();  // the poke after the first give-back
  EXPECT_EQ(b.Take(), (std::vector<std::string>{"b14 200 #14", "b15 409"}));
  s.FrameBy(b, "b16", 1, 6);
  s.ClaimBy(b, "c0");
  s.ClaimBy(b, "c1");
  EXPECT_EQ(b.Take(),
            (std::vector<std::string>{"b16 409", "c0 200 S=0", "c1 200 S=1"}));
  // Its own again, segment 1 waits for segment 0 to be written, as later
  // segments do while the budget is full; then its frames are served, and
  // the unread one waits: being written next, it is never given back, as
  // its frames are read past the budget.
  s.FrameBy(b, "again", 1, 0);
  s.FrameBy(b, "unread", 1, 5);
  EXPECT_TRUE(b.Take().empty());
  s.writing = 1;
  s.server.RetryParked();
  EXPECT_EQ(b.Take(), (std::vector<std::string>{"again 200 #10"}));
}

// A frame's answer tells its segment's length once the segment is closed,
// so that the page asks for nothing past it.
TEST(FrameServerTest, AFrameTellsItsSegmentsLengthOnceKnown) {
  Backlog out;
  Served s(out);
  for (int64_t i = 0; i < 5; ++i) s.store.Add(Frame(i));
  s.Frame("open", 0, 0);
  for (int64_t i = 5; i < 11; ++i) s.store.Add(Frame(i));  // 0 closes at 10
  s.Frame("closed", 0, 1);
  s.Frame("open1", 1, 0);
  s.store.Add(Frame(11));
  s.store.End();  // the input's end closes the last
  s.Frame("ended", 1, 1);
  EXPECT_EQ(s.replies.Take(),
            (std::vector<std::string>{"open 200 #0", "closed 200 #1",
                                      "open1 200 #10", "ended 200 #11"}));
  EXPECT_EQ(s.replies.lengths, (std::vector<std::string>{"10", "2"}));
  // A claim of a closed segment tells it too.
  s.Ask("c0", kSegmentURL);
  EXPECT_EQ(s.replies.Take(), (std::vector<std::string>{"c0 200 S=0"}));
  EXPECT_EQ(s.replies.lengths.back(), "10");
}

// A slot claims its next segment while it still encodes its own
// ("?holding="): it gets a new segment, but a segment to encode again goes
// to a claim that holds none, or to this one once its own is committed,
// since its own frames may wait on the budget that the redo must free.
TEST(FrameServerTest, AClaimHoldingASegmentTakesARedoOnlyOnceThatIsCommitted) {
  Backlog out;
  Served s(out, 1 << 20, /*spread=*/true);
  Replies a, b, c;
  b.member = 1;
  c.member = 2;
  for (int64_t i = 0; i < 30; ++i) s.store.Add(Frame(i));
  s.store.End();  // segments 0 to 2
  s.ClaimBy(a, "a0");
  s.ClaimBy(b, "b1");
  s.ClaimBy(b, "b2", "?holding=1");  // a new segment, though b holds one
  EXPECT_EQ(a.Take(), (std::vector<std::string>{"a0 200 S=0"}));
  EXPECT_EQ(b.Take(), (std::vector<std::string>{"b1 200 S=1", "b2 200 S=2"}));
  EXPECT_EQ(s.server.Lost(0), (std::vector<int64_t>{0}));
  s.ClaimBy(b, "held", "?holding=1");
  s.server.RetryParked();
  EXPECT_TRUE(b.Take().empty());
  ASSERT_TRUE(s.server.Commit(1, 1));
  s.server.RetryParked();
  EXPECT_EQ(b.Take(), (std::vector<std::string>{"held 200 S=0"}));
  // A claim that holds none takes a redo before one that still holds.
  EXPECT_EQ(s.server.Lost(1), (std::vector<int64_t>{0, 2}));
  s.ClaimBy(c, "c0");
  s.ClaimBy(c, "c-held", "?holding=0");
  s.ClaimBy(c, "c-free");
  s.server.RetryParked();
  EXPECT_EQ(c.Take(),
            (std::vector<std::string>{"c0 200 S=0", "c-free 200 S=2"}));
}

TEST(FrameServerTest, ParsesClaims) {
  struct Case {
    std::string url;
    bool ok;
    int64_t holding;
  };
  const std::string seg = kSegmentURL;
  for (const Case& c : std::vector<Case>{
           {seg, true, -1},
           {seg + "?holding=12", true, 12},
           {seg + "?holding=", false, -1},
           {seg + "?holding=1x", false, -1},
           {seg + "?holding=1234567890123", false, -1},
           {seg + "?other=1", false, -1},
           {seg + "s", false, -1},
           {std::string(kFrameURL) + "0/0", false, -1},
       }) {
    int64_t holding = -7;
    EXPECT_EQ(parseClaim(c.url, holding), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(holding, c.holding) << c.url;
    }
  }
}

}  // namespace
}  // namespace encoder::webcodecs
