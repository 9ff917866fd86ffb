/*
 * Checks message decoding, frame times and the rendered page script on plain values, without a
 * browser. The decoding test first runs a table of payloads, then reads single fields back from
 * one PageMessage that it reuses. The script test walks through the embedded files in order and
 * compares what is left with the exact start call.
 */
#include "encoder/webcodecs/messages.h"

#include <gtest/gtest.h>

#include "encoder/webcodecs/frame_store.h"
#include "encoder/webcodecs/page_script.h"

namespace encoder::webcodecs {
namespace {

using Kind = PageMessage::Kind;

// The table settles acceptance and kind alone; the values of the fields are checked after it, on a
// few chunks.
TEST(DecodePageMessage, Table) {
  struct Case {
    const char* payload;
    bool ok;
    Kind kind;
  };
  // A refused row's kind only tells which message it resembles, as it is not compared. Most
  // refused rows spoil one thing: a missing key, a negative number, a wrong type, or the base64
  // text "A", whose single character holds 6 bits and so no whole byte.
  const Case cases[] = {
      {R"({"width":640,"height":480})", true, Kind::kStart},
      {R"({"s":0,"t":33333,"k":false,"data":"AAEC"})", true, Kind::kChunk},
      {R"({"t":33333,"k":false,"data":"AAEC"})", false, Kind::kChunk},
      {R"({"s":-1,"t":0,"k":true,"data":"AAEC"})", false, Kind::kChunk},
      {R"({"s":2,"t":0,"k":true,"data":"AAEC","cs":3})", false, Kind::kChunk},
      {R"({"segEnd":4,"frames":30})", true, Kind::kSegmentEnd},
      {R"({"segEnd":4})", false, Kind::kSegmentEnd},
      {R"({"segEnd":-1,"frames":0})", false, Kind::kSegmentEnd},
      {R"({"skip":5,"why":"The source image could not be decoded."})", true,
       Kind::kSkip},
      {R"({"error":"EncodingError: boom"})", true, Kind::kError},
      {R"({"done":true,"accepted":10,"skipped":1})", true, Kind::kDone},
      {R"({"back":3})", true, Kind::kBack},
      {R"({"back":-1})", false, Kind::kBack},
      {R"({"back":"3"})", false, Kind::kBack},
      {R"({"audioHead":"T3B1cw=="})", true, Kind::kAudioHead},
      {R"({"audioHead":7})", false, Kind::kAudioHead},
      {R"({"at":20000,"ad":20000,"audio":"AAEC"})", true, Kind::kAudioChunk},
      {R"({"at":-1,"ad":20000,"audio":"AAEC"})", false, Kind::kAudioChunk},
      {R"({"at":0,"audio":"AAEC"})", false, Kind::kAudioChunk},
      {R"({"at":0,"ad":20000,"audio":"A"})", false, Kind::kAudioChunk},
      {R"({"audioEnd":1500000})", true, Kind::kAudioEnd},
      {R"({"audioEnd":-5})", false, Kind::kAudioEnd},
      {R"({"audioError":"EncodingError: Unable to decode audio data"})", true,
       Kind::kAudioError},
      {R"({"s":0,"t":1.5,"k":false,"data":"AAEC"})", false, Kind::kChunk},
      {R"({"s":0,"t":0,"k":1,"data":"AAEC"})", false, Kind::kChunk},
      {R"({"s":0,"t":0,"k":true,"data":"A"})", false, Kind::kChunk},
      {R"({"t":0,"data":"AAEC"})", false, Kind::kChunk},
      {R"({"done":true,"accepted":10})", false, Kind::kDone},
      {R"({"width":0,"height":480})", false, Kind::kStart},
      {R"({})", false, Kind::kStart},
      {R"([1,2])", false, Kind::kStart},
      {"null", false, Kind::kStart},
      {"{", false, Kind::kStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // A fresh message for each row, so that no field of an earlier row carries over.
    PageMessage m;
    // An assertion rather than an expectation: the first mismatch ends the test, and the trace
    // names its payload.
    ASSERT_EQ(decodePageMessage(c.payload, m), c.ok);
    if (c.ok) {
      EXPECT_EQ(m.kind, c.kind);
    }
  }
  // Shared by all the decodes below, which lets them show whether optional fields are cleared
  // between messages.
  PageMessage m;
  ASSERT_TRUE(decodePageMessage(
      R"({"s":7,"t":33333,"k":true,"data":"AAEC","cs":{"primaries":"bt709","transfer":"bt709","matrix":"bt709","fullRange":true}})",
      m));
  EXPECT_EQ(m.segment, 7);
  EXPECT_EQ(m.timestamp_us, 33333);
  EXPECT_TRUE(m.key);
  // The length is passed because the data starts with a zero byte; built from the literal alone,
  // the string would be empty.
  EXPECT_EQ(m.data, std::string("\0\1\2", 3));
  ASSERT_TRUE(m.colour);
  EXPECT_EQ(m.colour->matrix, "bt709");
  EXPECT_EQ(m.colour->full_range, true);
  EXPECT_FALSE(m.alpha);
  // The alpha chunk beside its colour chunk; one that does not decode fails
  // the message, and the next message without one has none.
  ASSERT_TRUE(decodePageMessage(
      R"({"s":0,"t":0,"k":true,"data":"AAEC","a":"AwQ="})", m));
  EXPECT_EQ(m.alpha, std::string("\3\4", 2));
  EXPECT_FALSE(
      decodePageMessage(R"({"s":0,"t":0,"k":true,"data":"AAEC","a":"A"})", m));
  EXPECT_FALSE(
      decodePageMessage(R"({"s":0,"t":0,"k":true,"data":"AAEC","a":5})", m));
  ASSERT_TRUE(decodePageMessage(R"({"s":0,"t":0,"k":true,"data":"AAEC"})", m));
  EXPECT_FALSE(m.alpha);
}

TEST(FrameTimeUs, RoundsToTheNearestMicrosecond) {
  struct Case {
    int64_t i;
    FrameRate rate;
    int64_t want;
  };
  // Frame i is due at i * den / num seconds. At 30000/1001, frame 1 falls at 33366.67 us and
  // rounds up to 33367; at 2997/100, frame 3 falls at 100100.1 us and rounds down to 100100. A
  // rate below one frame a second works too: frame 7 at 1/2 is due after 14 s.
  const Case cases[] = {
      {0, {30, 1}, 0},           {1, {30, 1}, 33333},
      {2, {30, 1}, 66667},       {300, {30, 1}, 10000000},
      {1, {30000, 1001}, 33367}, {3, {2997, 100}, 100100},
      {7, {1, 2}, 14000000},     {1000000, {1000, 1}, 1000000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrameTimeUs(c.i, c.rate), c.want)
        << c.i << " at " << c.rate.num << "/" << c.rate.den;
  }
}

// The script is the embedded page files, in their order, then the
// start of the page with the configuration.
TEST(RenderPageScript, IsThePageFilesThenTheStartWithTheConfiguration) {
  // Fields not set here, such as the codec, the framerate and the quantizer, show up in the
  // expected text with PageConfig's defaults, so a changed default has to be changed below as
  // well.
  PageConfig c;
  c.binding = "sendVideoChunk";
  c.segment_url = "https://oxl-encoder.invalid/segment";
  c.frame_url = "https://oxl-encoder.invalid/frame/";
  c.width = 1920;
  c.height = 1080;
  c.bitrate = 4000000;
  c.encoders = 3;
  const std::string s = RenderPageScript(c);
  // With no files the loop would check nothing and still pass.
  ASSERT_FALSE(PageFiles().empty());
  size_t at = 0;
  for (const PageFile& f : PageFiles()) {
    SCOPED_TRACE(f.name);
    // An empty text would match at any offset, so it is ruled out before the comparison.
    ASSERT_FALSE(f.text.empty());
    EXPECT_EQ(s.compare(at, f.text.size(), f.text), 0);
    // The extra 1 steps over the single character between a file and what follows: a file of 10
    // characters at 0 puts the next at 11. That character itself is not compared.
    at += f.text.size() + 1;
  }
  // Compared as text, not as parsed JSON, so the order of the keys, the form 30.0 and the newline
  // at the end all count.
  EXPECT_EQ(
      s.substr(at),
      R"(oxlStart({"binding":"sendVideoChunk","segmentURL":"https://oxl-encoder.invalid/segment","frameURL":"https://oxl-encoder.invalid/frame/","codec":"vp09.00.10.08","width":1920,"height":1080,"bitrate":4000000,"alphaBitrate":0,"quantizer":-1,"framerate":30.0,"encoders":3,"ahead":3,"decodeAhead":3,"maxQueued":2,"alpha":false,"audioURL":"","audioBitrate":0});
)");
}

}  // namespace
}  // namespace encoder::webcodecs
