#include "language_server/browser/browserabstractions/brp_client/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace brpclient {
namespace {

using Json = nlohmann::json;

Json reference(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Whatever the text, the value (or the refusal) is nlohmann's own.
TEST(ReadJSONTest, GivesWhatNlohmannGives) {
  const std::string big(300000, 'A');
  const std::string cases[] = {
      R"({"id":1,"result":{"result":{"type":"object","objectId":"x"}}})",
      R"({"method":"Runtime.bindingCalled","params":{"name":"b","payload":")" +
          big + R"(","executionContextId":3}})",
      R"({"a":1,"a":2})",  // the last repeated member wins
      R"([1,-1,1.5,-0,1e2,9223372036854775807,9223372036854775808,18446744073709551615])",
      R"("\u00e9\ud83d\ude00\n\"\\")",
      R"({"nested":[[[{"x":[null,true,false]}]]]})",
      "18446744073709551616",  // beyond 64 bits: only the slow parser takes it
      "1e400",
      " {} ",
      // Refused by both.
      "",
      "{",
      "[1,2] x",
      "{\"a\":}",
      "\"a\x01\"",
      "\"\xff\"",
      "\"\\ud800\"",
      "{'a':1}",
      "nul",
  };
  for (const std::string& text : cases) {
    const Json want = reference(text);
    const Json got = ReadJSON(text);
    EXPECT_EQ(got.is_discarded(), want.is_discarded()) << text.substr(0, 80);
    if (want.is_discarded()) continue;
    EXPECT_EQ(got, want) << text.substr(0, 80);
    EXPECT_EQ(got.dump(), want.dump()) << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace brpclient
