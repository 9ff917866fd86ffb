#include "encoder/recorder/recorder_script.h"

#include <gtest/gtest.h>

#include "encoder/testing/count.h"
#include "language_server/browser/browserabstractions/brp_client/testing/standin.h"

namespace encoder {
namespace {

using brpclient::testing::Reply;
using brpclient::testing::Request;
using brpclient::testing::StandIn;
using encoder::fixtures::Count;
using nlohmann::json;

TEST(RecorderScriptTest, RendersSizeIntervalAndBindingName) {
  std::string out;
  // The values fill BindingName, ChunkInterval, Width and Height in that order. An error converts
  // to true, so ASSERT_FALSE demands success.
  ASSERT_FALSE(recorderScript().Render({"sendWebMChunk", 1000, 640, 480}, out));
  EXPECT_NE(out.find("canvas.width = 640;\n"), std::string::npos) << out;
  EXPECT_NE(out.find("canvas.height = 480;\n"), std::string::npos);
  EXPECT_NE(out.find("recorder.start(1000);\n"), std::string::npos);
  // One match for the bare name and one for the window lookup together show that the name occurs
  // nowhere else in the script.
  EXPECT_EQ(Count(out, "sendWebMChunk"), 1u);
  EXPECT_EQ(Count(out, "window['sendWebMChunk']"), 1u);
  EXPECT_NE(out.find("'video/webm;codecs=vp9'"), std::string::npos);
  EXPECT_NE(out.find("captureStream(0)"), std::string::npos);
  // Without a bitrate the browser chooses, as before there was a setting.
  EXPECT_NE(out.find("videoBitsPerSecond: undefined}"), std::string::npos);
  EXPECT_EQ(out.find("{{"), std::string::npos);
  EXPECT_EQ(out.find("}}"), std::string::npos);
}

TEST(ScriptTemplateTest, ParsesAndRendersWithoutEscaping) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: parse error
  };
  // The failing rows cover unknown names, which must match exactly, with the dot and the case, and
  // placeholders without a closing "}}"; "} }" does not count as one.
  const Case cases[] = {
      {"w={{.Width}} h={{ .Height }} i={{.ChunkInterval}}", "w=7 h=-3 i=0"},
      {"f('{{.BindingName}}')", "f('<a&\"b'>')"},
      {"no placeholders } }} {", "no placeholders } }} {"},
      {"{{.Width}}{{.Width}}", "77"},
      {"b={{.Bitrate}}", "b=2500000"},
      {"", ""},
      {"{{.Depth}}", nullptr},
      {"{{Width}}", nullptr},
      {"{{.width}}", nullptr},
      {"{{}}", nullptr},
      {"a {{.Width", nullptr},
      {"a {{.Width} }", nullptr},
  };
  for (const Case& c : cases) {
    auto t = ScriptTemplate::Parse(c.text);
    ASSERT_EQ(t.ok(), c.want != nullptr) << c.text;
    if (!t.ok()) continue;
    std::string out;
    // Width is 7, so "{{.Width}}{{.Width}}" gives "77". The binding name holds quotes and markup
    // characters to show that they come out unescaped.
    ASSERT_FALSE(t->Render({"<a&\"b'>", 0, 7, -3, 2500000}, out));
    EXPECT_EQ(out, c.want) << c.text;
  }
}

class InitRecorderJSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = brpclient::NewHolder(base::Context::Background(), s_.Address());
    ASSERT_TRUE(h.ok()) << h.error().text();
    holder_ = std::move(h).value();
  }
  void TearDown() override { holder_->Close(); }
  base::Result<std::string> Init() {
    return initRecorderJS(base::Context::Background(), *holder_, "bind", 320,
                          240);
  }
  StandIn s_;
  std::shared_ptr<brpclient::Holder> holder_;
};

TEST_F(InitRecorderJSTest, EvaluatesTheRenderedScriptAndReturnsTheObjectId) {
  s_.On("Runtime.evaluate", [](const Request&) {
    return Reply::Result(
        {{"result", {{"type", "object"}, {"objectId", "42.1"}}}});
  });
  auto id = Init();
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, "42.1");
  auto reqs = s_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string script;
  // The 1000 has to equal kChunkIntervalMs, which initRecorderJS passes itself; a change to that
  // constant must be repeated here.
  ASSERT_FALSE(recorderScript().Render({"bind", 1000, 320, 240}, script));
  EXPECT_EQ(reqs[0].params,
            json({{"expression", script}, {"returnByValue", false}}));
}

TEST_F(InitRecorderJSTest, Failures) {
  struct Case {
    Reply reply;
    std::string want;  // the error's text, or its start when ending in ": "
  };
  // An exception without a description and exception details without an exception both end as
  // "unknown". The number reply raises no exception but has no objectId, so it reaches the last
  // check.
  const Case cases[] = {
      {Reply::Result({{"result", {{"type", "object"}}},
                      {"exceptionDetails",
                       {{"exceptionId", 1},
                        {"text", "Uncaught"},
                        {"exception",
                         {{"type", "object"},
                          {"description", "NotSupportedError: no vp9"}}}}}}),
       "recorder script exception: NotSupportedError: no vp9"},
      {Reply::Result(
           {{"result", {{"type", "object"}}},
            {"exceptionDetails",
             {{"text", "Uncaught"}, {"exception", {{"type", "string"}}}}}}),
       "recorder script exception: unknown"},
      {Reply::Result({{"result", {{"type", "undefined"}}},
                      {"exceptionDetails", {{"text", "Uncaught"}}}}),
       "recorder script exception: unknown"},
      {Reply::Result({{"result", {{"type", "number"}, {"value", 3}}}}),
       "recorder script did not return controller object"},
      {Reply::Error(-32000, "no page"), "evaluate recorder script: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    s_.On("Runtime.evaluate", [&](const Request&) { return c.reply; });
    auto id = Init();
    ASSERT_FALSE(id.ok());
    // Only the prefix is compared for the wrapped call error, whose tail comes from the client;
    // rfind from position 0 matches at the start alone.
    if (c.want.size() > 2 && c.want.substr(c.want.size() - 2) == ": ") {
      EXPECT_EQ(id.error().text().rfind(c.want, 0), 0u) << id.error().text();
    } else {
      EXPECT_EQ(id.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace encoder
