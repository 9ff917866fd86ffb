/*
 * Checks how recorder messages are parsed, then runs the chunk decoder on a real thread. The
 * parsing test compares a table of payloads with the result and fields each should give. The
 * decoder tests build a DecoderFixture, feed payloads in or signal a stop, and take chunks out
 * behind the spool. Its signals and wait group then show that the decoder ended, be it by a done
 * message, a bad payload, a closed queue or a stop.
 */
#include "encoder/recorder/receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "encoder/page/base64.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

TEST(WebMMessageTest, LenientDecoding) {
  struct Case {
    const char* payload;
    bool ok;
    std::string data;
    bool done;
  };
  // The raw bytes \x01 and \xff fail the direct match's printable ASCII check and then the full
  // parse too, while the space after the closing brace fails only the direct match.
  const Case cases[] = {
      {R"({"data":"AAEC","done":false})", true, "AAEC", false},
      {R"({"data":"AAEC","done":true})", true, "AAEC", true},
      {R"({"DATA":"QQ==","Done":true})", true, "QQ==", true},
      {R"({"dAtA":"QQ==","DONE":false})", true, "QQ==", false},
      {R"({"done":true})", true, "", true},
      {R"({})", true, "", false},
      {R"( null )", true, "", false},
      {R"({"data":null,"done":null})", true, "", false},
      {R"({"data":"QQ==","done":true,"extra":[1,{"x":null}],"n":5})", true,
       "QQ==", true},
      {R"({"data":"QQ==","data":"Qg=="})", true, "Qg==", false},
      {R"({"data":"QQ==","DATA":"Qg=="})", true, "Qg==", false},
      {R"({"datum":"QQ==","dones":true})", true, "", false},
      // The page's own shape, with what only a full parse gets right.
      {R"({"data":"QQ\u003d\u003d","done":true})", true, "QQ==", true},
      {R"({"data":"QQ==","done":true} )", true, "QQ==", true},
      {"{\"data\":\"Q\x01==\",\"done\":false}", false, "", false},
      {"{\"data\":\"Q\xff==\",\"done\":false}", false, "", false},
      {R"({"data":"QQ==","done":false)", false, "", false},
      // Wrong types.
      {R"({"data":5})", false, "", false},
      {R"({"data":["QQ=="]})", false, "", false},
      {R"({"done":"true"})", false, "", false},
      {R"({"done":1})", false, "", false},
      // Not an object.
      {R"("QQ==")", false, "", false},
      {R"([{"data":"QQ=="}])", false, "", false},
      {R"(true)", false, "", false},
      // Not JSON.
      {"", false, "", false},
      {R"({"data":"QQ==")", false, "", false},
      {R"({"data":"QQ=="} x)", false, "", false},
      {R"({data:"QQ=="})", false, "", false},
  };
  for (const Case& c : cases) {
    // Fresh for each row, since absent and null members leave the fields as they were.
    webmMessage msg;
    EXPECT_EQ(decodeWebMMessage(c.payload, msg), c.ok) << c.payload;
    // A refused payload may have filled some fields already, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(msg.Data, c.data) << c.payload;
    EXPECT_EQ(msg.Done, c.done) << c.payload;
  }
}

// Runs the chunk decoder on queues the test drives.
struct DecoderFixture {
  base::WaitGroup wg;
  base::Queue<Chunk> chunks{1};
  base::Signal writer_done;
  OutputSpool spool{chunks, writer_done};
  base::Signal final_chunk;
  base::Queue<std::string> payloads{1};
  base::Signal stop;
  base::Signal saw_done;
  std::thread task;

  // Counted before the thread starts, so that the decoder's wg.Done() always has its match.
  DecoderFixture() {
    wg.Add();
    task = std::thread(decodeChunks, wg, std::ref(spool), final_chunk, payloads,
                       stop, saw_done);
  }
  // Either close wakes a decoder waiting for a payload. The join must come before the members go,
  // as the thread holds a reference to spool; the loop then empties chunks up to its end.
  ~DecoderFixture() {
    stop.Close();
    payloads.Close();
    task.join();
    while (chunks.Take()) {
    }
  }
  // Ended: the signal and the queue closed, and counted off.
  void ExpectEnded() {
    // The decoder closes the spool before it counts off, so after Wait() only leftover chunks
    // could come before the end. Tests must therefore take the chunks they expect first.
    EXPECT_TRUE(final_chunk.WaitFor(5s));
    wg.Wait();
    EXPECT_EQ(chunks.Take(), std::nullopt);
  }
};

std::string Msg(std::string_view data, bool done) {
  return std::string(R"({"data":")") + std::string(data) + R"(","done":)" +
         (done ? "true" : "false") + "}";
}

TEST(ChunkDecoderTest, DecodesChunksInOrderUntilDone) {
  DecoderFixture f;
  f.payloads.Put(Msg(Base64Encode("first"), false));
  EXPECT_EQ(f.chunks.Take(), "first");
  f.payloads.Put(Msg("", false));  // an empty chunk is skipped
  // Capital D and no done member: this goes through the full parse, and Done stays false, so the
  // decoder carries on.
  f.payloads.Put(R"({"Data":")" + Base64Encode("second") + "\"}");
  EXPECT_EQ(f.chunks.Take(), "second");
  EXPECT_FALSE(f.final_chunk.Closed());
  f.payloads.Put(Msg(Base64Encode("last"), true));
  EXPECT_EQ(f.chunks.Take(), "last");
  f.ExpectEnded();
}

TEST(ChunkDecoderTest, EndsWithoutAChunk) {
  const char* enders[] = {
      R"({"done":true})",                  // done only
      R"({"data":"Zm9v!","done":false})",  // bad base64
      R"({"data":"Zg="})",                 // bad padding
      R"({"data":42})",                    // wrong type
      "not json",
  };
  // Only the first payload ends the decoder by its done mark; the others end it by failing to
  // decode.
  for (const char* p : enders) {
    SCOPED_TRACE(p);
    DecoderFixture f;
    f.payloads.Put(p);
    f.ExpectEnded();
  }
}

TEST(ChunkDecoderTest, EndsAtTheEndOfThePayloads) {
  DecoderFixture f;
  f.payloads.Put(Msg(Base64Encode("a"), false));
  EXPECT_EQ(f.chunks.Take(), "a");
  f.payloads.Close();
  f.ExpectEnded();
}

// A reader that takes nothing must not hold up the decoder, or the tab's
// connection would go unread and the final chunk would never come.
TEST(ChunkDecoderTest, AReaderThatTakesNothingDoesNotHoldItUp) {
  DecoderFixture f;
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) f.payloads.Put(Msg(Base64Encode(big), false));
  f.payloads.Put(Msg(Base64Encode("last"), true));
  EXPECT_TRUE(f.final_chunk.WaitFor(5s));
  // Needs no wait of its own, because saw_done is closed before final_chunk.
  EXPECT_TRUE(f.saw_done.Closed());
  // One chunk sits in the writer's queue; the rest wait in the spool.
  EXPECT_GE(f.spool.Waiting(), size_t{7} << 20);
  // Eight chunks of 1 MiB less the one in the queue leave 7 MiB, plus the 4 bytes of "last", hence
  // the lower bound above.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f.chunks.Take(), big);
  EXPECT_EQ(f.chunks.Take(), "last");
  EXPECT_EQ(f.chunks.Take(), std::nullopt);
  EXPECT_EQ(f.spool.Waiting(), 0u);
}

TEST(ChunkDecoderTest, StopWhileIdleEndsIt) {
  DecoderFixture f;
  // May come before the decoder's first check of stop or during its wait in Take; both end it.
  f.stop.Close();
  f.ExpectEnded();
}

}  // namespace
}  // namespace encoder
