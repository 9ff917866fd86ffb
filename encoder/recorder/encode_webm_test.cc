// EncodeWebM and the recorder loop against the loopback DevTools stand-in,
// for the faults a real browser will not produce on demand.
#include "encoder/recorder/encode_webm.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "encoder/input/png_split.h"
#include "encoder/page/base64.h"
#include "encoder/page/tab.h"
#include "encoder/recorder/frame_call.h"
#include "encoder/recorder/recorder.h"
#include "encoder/testing/count.h"
#include "encoder/testing/stderr_capture.h"
#include "language_server/browser/browserabstractions/brp_client/testing/standin.h"

namespace encoder {
namespace {

using encoder::fixtures::Count;
using namespace std::chrono_literals;
using brpclient::testing::Reply;
using brpclient::testing::Request;
using brpclient::testing::StandIn;
using encoder::fixtures::StderrCapture;
using nlohmann::json;

// The view is given the string's shared owner, so the bytes stay valid while the frame moves
// through the queue to another thread.
FrameRecord Frame(std::string bytes, double w = 320, double h = 240) {
  auto owner = std::make_shared<std::string>(std::move(bytes));
  FrameRecord f;
  f.data = ByteView(owner, reinterpret_cast<const uint8_t*>(owner->data()),
                    owner->size());
  f.metadata.deviceWidth = w;
  f.metadata.deviceHeight = h;
  return f;
}

// The 20 bytes after the signature matter: a frame of the signature alone is sent as JPEG, as the
// first test shows.
std::string fakePNG(char fill) {
  return std::string(kPNGSignature) + std::string(20, fill);
}

// The parameters of one binding event. The payload is JSON text held in a string, the form
// decodeWebMMessage parses, with the bytes in base64.
json Chunk(std::string_view bytes, bool done,
           const char* name = "sendWebMChunk") {
  json msg = {{"data", Base64Encode(bytes)}, {"done", done}};
  return {{"name", name}, {"payload", msg.dump()}, {"executionContextId", 1}};
}

// Adding a frame and stopping use the same protocol method, so only the function's text tells the
// two apart.
bool isAddFrame(const Request& r) {
  return r.method == "Runtime.callFunctionOn" &&
         r.params.value("functionDeclaration", "") == kAddFrameFunction;
}
bool isStop(const Request& r) {
  return r.method == "Runtime.callFunctionOn" &&
         r.params.value("functionDeclaration", "") == kStopFunction;
}

// Joins a loopback server, a browser connection to it and a frame queue. A test sets the server's
// replies first, then calls Encode and Run, and afterwards examines the requests the server
// recorded. Run returns only when the recorder thread has ended, so the record then holds the
// whole teardown.
class EncodeWebMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder script must yield an object with an id. The later calls on the page name it,
    // which is why the tests look for "ctl" in them.
    s_.On("Runtime.evaluate", [](const Request&) {
      return Reply::Result(
          {{"result", {{"type", "object"}, {"objectId", "ctl"}}}});
    });
    auto h = brpclient::NewHolder(ctx_, s_.Address());
    ASSERT_TRUE(h.ok()) << h.error().text();
    browser_ = std::move(h).value();
  }
  void TearDown() override { browser_->Close(); }

  base::Result<WebMEncoding> Encode(std::string addr = "") {
    return EncodeWebM(ctx_, browser_, addr.empty() ? s_.Address() : addr,
                      frames_);
  }
  // Feeds `frames`, closes the queue, drains the chunks and joins the loop.
  std::vector<std::string> Run(WebMEncoding& enc,
                               std::vector<FrameRecord> frames) {
    // Frames are fed from a second thread because the queue has a fixed capacity: a Put that waits
    // for room must not keep this thread from draining the chunks.
    std::thread feeder([&] {
      for (auto& f : frames) frames_.Put(std::move(f));
      frames_.Close();
    });
    std::vector<std::string> chunks;
    while (auto c = enc.chunks.Take()) chunks.push_back(std::move(*c));
    // The drain ends when the chunk queue is closed and empty; only then are the threads joined,
    // so the recorder is not left waiting for room in it.
    feeder.join();
    enc.engine.join();
    return chunks;
  }
  std::vector<Request> Sent(const std::string& method) {
    std::vector<Request> out;
    for (auto& r : s_.Requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  // Connection 0 is the browser's, opened first in SetUp. The close must go there, and exactly
  // once, whatever state the tab's own connection is in.
  void ExpectTabClosed(const std::string& id = "standin-target-1") {
    auto closes = Sent("Target.closeTarget");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].connection, 0);
    EXPECT_EQ(closes[0].params, json({{"targetId", id}}));
  }

  base::Context ctx_ = base::Context::Background();
  StandIn s_;
  std::shared_ptr<brpclient::Holder> browser_;
  base::Queue<FrameRecord> frames_{kFrameQueueCapacity};
};

TEST_F(EncodeWebMTest, StreamsChunksOfTheBindingInOrder) {
  // Each frame call is answered with two events, one under a foreign name that must be dropped.
  // Four frames and the stop call thus give four "frame" chunks and one "last".
  s_.On("Runtime.callFunctionOn", [](const Request& r) {
    if (isStop(r))
      return Reply::Result().WithEvent("Runtime.bindingCalled",
                                       Chunk("last", true));
    return Reply::Result()
        .WithEvent("Runtime.bindingCalled", Chunk("other", false, "notOurs"))
        .WithEvent("Runtime.bindingCalled", Chunk("frame", false));
  });
  StderrCapture err;
  auto enc = Encode();
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  EXPECT_EQ(enc->chunks.Size(), 0u);
  // The first size is fractional to show the truncation to 640 by 480. The last frame is a bare
  // PNG signature, too short to count as a PNG.
  auto chunks = Run(*enc, {Frame(fakePNG('a'), 640.9, 480.2),
                           Frame(fakePNG('b'), 320, 240),
                           Frame("\xff\xd8\xff jpeg bytes"),
                           Frame(std::string(kPNGSignature))});
  EXPECT_EQ(err.Stop(), "");
  EXPECT_EQ(chunks, (std::vector<std::string>{"frame", "frame", "frame",
                                              "frame", "last"}));

  // The tab's set-up, in order, on the tab's own connection.
  std::vector<std::string> tab_methods;
  // Connection 1 is the one opened to the tab, after the browser's.
  for (auto& r : s_.Requests())
    if (r.connection == 1) tab_methods.push_back(r.method);
  ASSERT_GE(tab_methods.size(), 4u);
  EXPECT_EQ(tab_methods[0], "Runtime.enable");
  EXPECT_EQ(tab_methods[1], "Runtime.addBinding");
  EXPECT_EQ(tab_methods[2], "Inspector.enable");  // to hear of a crash
  EXPECT_EQ(tab_methods[3], "Runtime.evaluate");
  EXPECT_EQ(Sent("Runtime.addBinding")[0].params,
            json({{"name", "sendWebMChunk"}}));
  EXPECT_EQ(
      Sent("Target.createTarget")[0].params,
      json({{"url", "about:blank"}, {"background", true}, {"hidden", true}}));
  EXPECT_EQ(Sent("Target.activateTarget")[0].params,
            json({{"targetId", "standin-target-1"}}));

  // One evaluation, sized by the first frame, truncated.
  auto evals = Sent("Runtime.evaluate");
  // The second frame has another size, yet the script is not evaluated again: the canvas keeps the
  // first frame's size.
  ASSERT_EQ(evals.size(), 1u);
  const std::string script = evals[0].params["expression"];
  EXPECT_NE(script.find("canvas.width = 640;"), std::string::npos);
  EXPECT_NE(script.find("canvas.height = 480;"), std::string::npos);

  std::vector<std::string> urls;
  for (auto& r : s_.Requests()) {
    if (!isAddFrame(r)) continue;
    EXPECT_EQ(r.params["objectId"], "ctl");
    // The reply waits until the page has room for another frame.
    EXPECT_EQ(r.params.value("awaitPromise", false), true);
    ASSERT_EQ(r.params["arguments"].size(), 1u);
    urls.push_back(r.params["arguments"][0]["value"]);
  }
  // The type follows the frame's bytes. The list also shows that the frames went out in the order
  // in which they were queued.
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "data:image/png;base64," + Base64Encode(fakePNG('a')),
                      "data:image/png;base64," + Base64Encode(fakePNG('b')),
                      "data:image/jpeg;base64," +
                          Base64Encode("\xff\xd8\xff jpeg bytes"),
                      "data:image/jpeg;base64," +
                          Base64Encode(std::string(kPNGSignature))}));

  auto stops = Sent("Runtime.callFunctionOn");
  ASSERT_TRUE(isStop(stops.back()));
  // The parameters are compared as a whole, so an added one, such as a request to await the
  // promise, would fail here.
  EXPECT_EQ(stops.back().params, json({{"functionDeclaration", kStopFunction},
                                       {"objectId", "ctl"}}));
  EXPECT_EQ(Sent("Runtime.releaseObject")[0].params,
            json({{"objectId", "ctl"}}));
  ExpectTabClosed();
  // The server may notice the closed connection a little later than the client, so this polls for
  // up to 5 seconds. The one that remains is the browser's.
  for (int i = 0; i < 500 && s_.OpenConnections() != 1; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s_.OpenConnections(), 1);  // the tab's connection is closed
}

TEST_F(EncodeWebMTest, NoFramesNoScriptNoChunks) {
  auto enc = Encode();
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  EXPECT_TRUE(Run(*enc, {}).empty());
  // The script is sized by the first frame, so without a frame there is nothing to evaluate, stop
  // or release; the tab must be closed all the same.
  EXPECT_TRUE(Sent("Runtime.evaluate").empty());
  EXPECT_TRUE(Sent("Runtime.callFunctionOn").empty());
  ExpectTabClosed();
}

TEST_F(EncodeWebMTest, RefusedActivationIsOnlyAWarning) {
  // The refusal comes during set-up, but the encode goes on and still delivers its chunk.
  s_.On("Target.activateTarget",
        [](const Request&) { return Reply::Error(-32000, "not here"); });
  s_.On("Runtime.callFunctionOn", [](const Request& r) {
    if (isStop(r))
      return Reply::Result().WithEvent("Runtime.bindingCalled",
                                       Chunk("webm", true));
    return Reply::Result();
  });
  StderrCapture err;
  auto enc = Encode();
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  EXPECT_EQ(Run(*enc, {Frame(fakePNG('a'))}), std::vector<std::string>{"webm"});
  const std::string log = err.Stop();
  EXPECT_EQ(Count(log, "\n"), 1u) << log;
  EXPECT_NE(log.find("webm encoder: failed to activate target: "
                     "brp.Target: ActivateTarget: rpc error: not here"),
            std::string::npos)
      << log;
}

TEST_F(EncodeWebMTest, FailedSetUpStepsCloseTheTab) {
  struct Case {
    const char* method;
    const char* phrase;
    // Cases without a reply of their own are refused with this error.
    Reply reply = Reply::Error(-32000, "no");
  };
  const Case cases[] = {
      {"Runtime.enable", "enable Runtime on hidden tab: "},
      {"Runtime.addBinding", "add runtime binding: "},
      {"Inspector.enable", "enable Inspector on hidden tab: "},
      // A page that never answers a set-up call fails the set-up.
      {"Runtime.addBinding",
       "add runtime binding: brp.Runtime: AddBinding: context deadline "
       "exceeded",
       Reply::NoReply()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    // A new server for each case, so that the requests and connections examined below belong to
    // that case alone.
    StandIn s;
    s.On(c.method, [&c](const Request&) { return c.reply; });
    auto h = brpclient::NewHolder(ctx_, s.Address());
    ASSERT_TRUE(h.ok());
    // Set-up fails before the recorder thread starts, so nothing takes from the frame queue and
    // there is no thread to join.
    auto enc = EncodeWebM(ctx_, *h, s.Address(), frames_);
    ASSERT_FALSE(enc.ok());
    // Finding the phrase at position 0 makes this a test of the prefix; what follows is the
    // failing call's own text.
    EXPECT_EQ(enc.error().text().rfind(c.phrase, 0), 0u) << enc.error().text();
    // The tab's connection, then the tab, are closed.
    EXPECT_TRUE(s.WaitForRequests(1, 5s, "Target.closeTarget"));
    const auto reqs = s.Requests();
    EXPECT_EQ(reqs.back().method, "Target.closeTarget");
    EXPECT_EQ(reqs.back().params, json({{"targetId", "standin-target-1"}}));
    (*h)->Close();
    // Both are gone by then: the tab's connection closed by the failed set-up, the browser's by
    // the line above.
    EXPECT_TRUE(s.WaitForNoConnections(5s));
  }
}

TEST_F(EncodeWebMTest, RefusedCreationAndUnreachableTab) {
  s_.On("Target.createTarget",
        [](const Request&) { return Reply::Error(-32000, "full"); });
  auto enc = Encode();
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().text(),
            "create hidden tab: rpc error: full (code = -32000)");
  // The refused creation is the only request: no tab came into being, so none is closed.
  EXPECT_EQ(s_.Requests().size(), 1u);

  // A second server is needed because the first now refuses to create tabs.
  StandIn other;
  auto h = brpclient::NewHolder(ctx_, other.Address());
  ASSERT_TRUE(h.ok());
  // A browser address where nothing listens: the tab cannot be reached.
  auto enc2 =
      EncodeWebM(ctx_, *h, "ws://127.0.0.1:1/devtools/browser/x", frames_);
  ASSERT_FALSE(enc2.ok());
  EXPECT_EQ(enc2.error().text().rfind("connect BRP to hidden tab: ", 0), 0u)
      << enc2.error().text();
  // The tab was created before the dial failed, so it must be closed although nothing ever
  // connected to it.
  EXPECT_EQ(other.Requests().back().method, "Target.closeTarget");
  (*h)->Close();
}

TEST_F(EncodeWebMTest, ScriptExceptionIsLoggedAndTheTabClosed) {
  s_.On("Runtime.evaluate", [](const Request&) {
    // The reply carries exception details and no object id, as when the script throws. Without an
    // id there is nothing to call or release later.
    return Reply::Result(
        {{"result", {{"type", "object"}}},
         {"exceptionDetails",
          {{"text", "Uncaught"},
           {"exception", {{"type", "object"}, {"description", "Boom"}}}}}});
  });
  StderrCapture err;
  auto enc = Encode();
  // Encode itself succeeds, since the script is evaluated later, on the recorder thread; the
  // failure shows only in the log and in the missing chunks.
  ASSERT_TRUE(enc.ok());
  EXPECT_TRUE(Run(*enc, {Frame(fakePNG('a')), Frame(fakePNG('b'))}).empty());
  const std::string log = err.Stop();
  EXPECT_NE(log.find("webm recorder: failed to init JS recorder: "
                     "recorder script exception: Boom"),
            std::string::npos)
      << log;
  // One line for two frames: the recorder gives up after the first failure and does not try the
  // script again.
  EXPECT_EQ(Count(log, "\n"), 1u) << log;
  EXPECT_TRUE(Sent("Runtime.callFunctionOn").empty());
  EXPECT_TRUE(Sent("Runtime.releaseObject").empty());
  ExpectTabClosed();
}

TEST_F(EncodeWebMTest, BadBase64EndsTheStreamWithoutWaiting) {
  s_.On("Runtime.callFunctionOn", [](const Request& r) {
    if (isStop(r)) return Reply::Result();
    // The middle of three events cannot be decoded. decodeChunks ends there, so the chunk after it
    // is not delivered, though it is valid and marked done.
    json bad = {{"name", "sendWebMChunk"},
                {"payload", R"({"data":"not base64!","done":false})"}};
    return Reply::Result()
        .WithEvent("Runtime.bindingCalled", Chunk("good", false))
        .WithEvent("Runtime.bindingCalled", bad)
        .WithEvent("Runtime.bindingCalled", Chunk("after", true));
  });
  StderrCapture err;
  auto enc = Encode();
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(Run(*enc, {Frame(fakePNG('a'))}), std::vector<std::string>{"good"});
  EXPECT_EQ(err.Stop(), "");  // the final-chunk wait ended at once
  ExpectTabClosed();
}

TEST_F(EncodeWebMTest, FinalChunkNeverArriving) {
  s_.On("Runtime.callFunctionOn", [](const Request& r) {
    // The stop call succeeds but no chunk is ever marked done, so the recorder has to give up
    // waiting by itself.
    if (isStop(r)) return Reply::Result();
    return Reply::Result().WithEvent("Runtime.bindingCalled",
                                     Chunk("c", false));
  });
  StderrCapture err;
  auto enc = Encode();
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(Run(*enc, {Frame(fakePNG('a'))}), std::vector<std::string>{"c"});
  const std::string log = err.Stop();
  EXPECT_EQ(Count(log, "\n"), 1u) << log;
  EXPECT_NE(log.find("webm recorder: timeout waiting for final chunks"),
            std::string::npos)
      << log;
  // The page still answers here, so its object is released even though the wait ran out.
  EXPECT_EQ(Sent("Runtime.releaseObject").size(), 1u);
  ExpectTabClosed();
}

TEST_F(EncodeWebMTest, ConnectionDroppedMidStream) {
  int calls = 0;
  s_.On("Runtime.callFunctionOn", [&calls](const Request&) {
    // The first frame is answered and the second cuts the connection. The third is not sent, and
    // the stop call cannot reach the server either, which keeps the count at 2.
    if (++calls == 2) return Reply::Drop();
    return Reply::Result().WithEvent("Runtime.bindingCalled",
                                     Chunk("before", false));
  });
  StderrCapture err;
  auto enc = Encode();
  ASSERT_TRUE(enc.ok());
  auto chunks = Run(
      *enc, {Frame(fakePNG('a')), Frame(fakePNG('b')), Frame(fakePNG('c'))});
  const std::string log = err.Stop();
  EXPECT_EQ(chunks, std::vector<std::string>{"before"});
  EXPECT_NE(log.find("webm recorder: failed to send frame: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("webm recorder: failed to call stop(): "),
            std::string::npos)
      << log;
  // The subscription ended with the connection, so no timeout.
  EXPECT_EQ(log.find("timeout waiting"), std::string::npos) << log;
  EXPECT_EQ(calls, 2);
  // The tab's connection is gone, but the close request travels over the browser's, which was not
  // dropped.
  ExpectTabClosed();
}

// The browser's word of a crash fails the waiting frame call at once; the
// page is gone, so nothing is stopped or released, but the tab is closed and
// the chunks that came before are kept.
TEST_F(EncodeWebMTest, CrashedTabFailsTheWaitingCallAndSkipsTheStop) {
  int calls = 0;
  s_.On("Runtime.callFunctionOn", [&calls](const Request&) {
    if (++calls == 2) {
      // The call itself gets no answer. Only the crash event, turned into an error by FailOn, can
      // end the wait this early.
      return Reply::NoReply().WithEvent("Inspector.targetCrashed");
    }
    return Reply::Result().WithEvent("Runtime.bindingCalled",
                                     Chunk("before", false));
  });
  StderrCapture err;
  auto enc = Encode();
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  const auto start = std::chrono::steady_clock::now();
  auto chunks = Run(
      *enc, {Frame(fakePNG('a')), Frame(fakePNG('b')), Frame(fakePNG('c'))});
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string log = err.Stop();
  EXPECT_EQ(chunks, std::vector<std::string>{"before"});
  // Just the failed frame is logged. With a merely dropped connection the stop call is tried and
  // logged as well; after a crash it is skipped.
  EXPECT_EQ(Count(log, "\n"), 1u) << log;
  EXPECT_NE(log.find("webm recorder: failed to send frame: "
                     "brp.Runtime: CallFunctionOn: tab crashed"),
            std::string::npos)
      << log;
  EXPECT_EQ(calls, 2);  // no stop call
  EXPECT_TRUE(Sent("Runtime.releaseObject").empty());
  // No chunk was marked done, so the encode must not count as complete, even though the earlier
  // chunk was delivered.
  EXPECT_FALSE(enc->complete.Closed());
  ExpectTabClosed();
  // Far below the frame call's limit: the crash, not a deadline, ended it.
  EXPECT_LT(took, kFrameCallTimeout / 2);
}

TEST_F(EncodeWebMTest, CancelledRunStillStopsAndClosesTheTab) {
  auto cancellable = base::WithCancel(base::Context::Background());
  // Replaced before Encode, which passes ctx_ on. The browser's connection was opened in SetUp
  // under the background context, so this cancel does not reach it.
  ctx_ = cancellable.first;
  s_.On("Runtime.callFunctionOn", [](const Request& r) {
    if (isStop(r))
      return Reply::Result().WithEvent("Runtime.bindingCalled",
                                       Chunk("end", true));
    return Reply::Result();
  });
  StderrCapture err;
  auto enc = Encode();
  ASSERT_TRUE(enc.ok());
  frames_.Put(Frame(fakePNG('a')));
  // Waits for the first frame call, so that the cancel meets a running recorder and not the
  // set-up.
  ASSERT_TRUE(s_.WaitForRequests(1, 5s, "Runtime.callFunctionOn"));
  std::this_thread::sleep_for(100ms);  // the reply is back; the loop waits
  cancellable.second();
  for (int i = 0; i < 5; ++i) frames_.Put(Frame(fakePNG('b')));
  frames_.Close();
  // Emptied until the queue closes, so that the recorder can finish and be joined.
  while (enc->chunks.Take()) {
  }
  enc->engine.join();
  // A cancelled run is an ordinary end and logs nothing.
  EXPECT_EQ(err.Stop(), "");
  size_t added = 0;
  for (auto& r : s_.Requests()) added += isAddFrame(r);
  EXPECT_EQ(added, 1u);  // the queued frames are not sent
  // The stop call gets through although the run's context is cancelled, so the teardown cannot be
  // running under that context.
  EXPECT_TRUE(isStop(Sent("Runtime.callFunctionOn").back()));
  ExpectTabClosed();
}

}  // namespace
}  // namespace encoder
