// The pipe's CBOR: what goes out in the form the browser reads, and what the
// browser sends turned back into the same JSON values.
#include "language_server/browser/browserabstractions/brp_client/cbor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brpclient {
namespace {

using Json = nlohmann::json;

std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // An unsigned char keeps bytes from 0x80 up positive. 0xd8 gives kHex[13] and kHex[8], "d8"; as
  // a negative char its shift would index before the table.
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Takes two digits at a time, so "d818" becomes the bytes 0xd8 and 0x18. The i + 1 bound drops an
// odd last digit, and a pair that is no hex number makes std::stoi throw, which fails the test
// that wrote it.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(
        static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// An envelope around the hex of a map.
std::string envelope(std::string_view map_hex) {
  const std::string map = unhex(map_hex);
  std::string out = unhex("d8185a");
  // The length goes highest byte first, as CBOR wants it: the two-byte map bfff gets 00 00 00 02.
  // It is computed from the map, so tests that need a wrong length must spell the header out or
  // add bytes afterwards.
  for (int i = 3; i >= 0; --i) {
    out.push_back(static_cast<char>((map.size() >> (8 * i)) & 0xff));
  }
  return out + map;
}

// A failure comes back as text with its stage in front. That text is no JSON, so the caller's
// comparison or parse fails and its output shows which direction broke.
std::string roundTrip(std::string_view json) {
  auto cbor = JSONToCBOR(json);
  if (!cbor.ok()) return "to cbor: " + cbor.error().text();
  auto back = CBORToJSON(*cbor);
  if (!back.ok()) return "to json: " + back.error().text();
  return *back;
}

TEST(CBOR, AMessageGoesOutAsTheBrowserConvertsIt) {
  // The envelope's 0x20 counts 32 bytes: 1 for bf, 3 for "id", 1 for the number, 7 for "method", 1
  // for the head 0x72 (0x60 plus a length of 18), 18 of text and 1 for the stop.
  auto cbor = JSONToCBOR(R"({"id":1,"method":"Browser.getVersion"})");
  ASSERT_TRUE(cbor.ok()) << cbor.error().text();
  // Envelope, indefinite map, "id" 1, "method" and its text, stop.
  EXPECT_EQ(hex(*cbor),
            "d8185a00000020"
            "bf"
            "626964"
            "01"
            "666d6574686f64"
            "72" +
                hex("Browser.getVersion") + "ff");
  // Nested maps have envelopes of their own; arrays are indefinite.
  cbor = JSONToCBOR(R"({"a":{"b":[true,false,null]}})");
  ASSERT_TRUE(cbor.ok());
  // The inner envelope holds 9 bytes: bf, two for "b", five for the array and ff. The outer one
  // counts the inner header too: 1 + 2 + 7 + 9 + 1 = 20, or 0x14.
  EXPECT_EQ(hex(*cbor),
            "d8185a00000014"
            "bf"
            "6161"
            "d8185a00000009"
            "bf"
            "6162"
            "9ff5f4f6ff"
            "ff"
            "ff");
}

TEST(CBOR, ValuesComeBackAsTheyWent) {
  // The integers sit on both sides of the points where CBOR's number needs a longer head (23 and
  // 24, 255 and 256, 65535 and 65536) and at the two ends of 32 bits. 9007199254740991 is 2^53 -
  // 1, the last integer below the bound for writing doubles without a fraction.
  const std::vector<std::string> cases = {
      R"({})",
      R"({"a":[],"b":{},"c":[[],[{}]]})",
      R"({"id":0,"n":[23,24,255,256,65535,65536,2147483647,-1,-24,-25,-2147483648]})",
      R"({"big":1099511627776,"neg":-1099511627776,"max":9007199254740991})",
      R"({"f":[1.5,-0.25,3e+300,1e-300,0.1]})",
      R"({"t":true,"f":false,"z":null})",
      R"({"s":"quote \" backslash \\ slash / nl \n tab \t cr \r bs \b ff \f"})",
      R"({"s":"\u0001\u001f \u00e9 \u20ac \ud83d\ude00"})",
      "{\"s\":\"raw UTF-8: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      R"({"unicode key \u00e9":"v"})",
      " {\n \"spaced\" : [ 1 , 2 ] ,\t\"x\" : { } } ",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    const std::string back = roundTrip(json);
    // Parsed values are compared, not text, because spaces and the choice of escapes need not
    // survive the trip.
    const Json want = Json::parse(json);
    const Json got = Json::parse(back, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << back;
    EXPECT_EQ(got, want) << back;
  }
  // A frame's base64, hundreds of kilobytes in one string.
  std::string body(400000, 'A');
  for (size_t i = 0; i < body.size(); i += 7) body[i] = '+';
  const std::string big = R"({"params":{"body":")" + body + "\"}}";
  // This input has no spaces and no escapes, so it can be held to the stricter test of returning
  // byte for byte.
  EXPECT_EQ(roundTrip(big), big);
  // A lone surrogate cannot be UTF-8: it stands as U+FFFD.
  EXPECT_EQ(roundTrip(R"({"s":"a\ud800b"})"),
            "{\"s\":\"a\xef\xbf\xbd"
            "b\"}");
}

TEST(CBOR, TheBrowsersOwnFormsReadAsJSON) {
  struct Case {
    const char* name;
    std::string cbor;
    std::string json;
  };
  // The expected text is exact, so these cases also fix key order and spelling. Two worked ones:
  // fb4270000000000000 has exponent 0x427 - 1023 = 40 and an empty fraction, hence 2^40 =
  // 1099511627776; 3b with eight ff bytes means -1 - (2^64 - 1), hence -18446744073709551616.
  const std::vector<Case> cases = {
      // "é€😀" as the UTF-16 byte string the browser sends for text that is
      // not ASCII.
      {"UTF-16 text",
       envelope("bf6173"
                "48e900ac203dd800de"
                "ff"),
       "{\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}"},
      {"UTF-16 lone surrogate",
       envelope("bf6173"
                "4400d86100"
                "ff"),
       "{\"s\":\"\xef\xbf\xbd"
       "a\"}"},
      {"UTF-16 key",
       envelope("bf"
                "42"
                "6b00"
                "01"
                "ff"),
       R"({"k":1})"},
      {"binary as base64",
       envelope("bf6162"
                "d6"
                "45"
                "68656c6c6f"
                "ff"),
       R"({"b":"aGVsbG8="})"},
      {"definite map and array",
       envelope("a2"
                "6161"
                "820102"
                "6162"
                "a0"),
       R"({"a":[1,2],"b":{}})"},
      {"integral double",
       envelope("bf6164"
                "fb4270000000000000"
                "ff"),
       R"({"d":1099511627776})"},
      {"double",
       envelope("bf6164"
                "fb3ff8000000000000"
                "ff"),
       R"({"d":1.5})"},
      {"float32",
       envelope("bf6164"
                "fa3fc00000"
                "ff"),
       R"({"d":1.5})"},
      {"64-bit integers",
       envelope("bf6175"
                "1bffffffffffffffff"
                "616e"
                "3bffffffffffffffff"
                "ff"),
       R"({"u":18446744073709551615,"n":-18446744073709551616})"},
      {"escapes and control characters",
       envelope("bf6173"
                "65"
                "22"
                "5c"
                "0a"
                "01"
                "7f"
                "ff"),
       R"({"s":"\"\\\n\u0001)"
       "\x7f\"}"},
      {"invalid UTF-8 text",
       envelope("bf6173"
                "63"
                "61ff62"
                "ff"),
       "{\"s\":\"a\xef\xbf\xbd"
       "b\"}"},
      {"undefined",
       envelope("bf6175"
                "f7"
                "ff"),
       R"({"u":null})"},
      // As the browser sent an empty "gatedAPIFeatures".
      {"array in an envelope",
       envelope("bf6161"
                "d8185a00000002"
                "9fff"
                "ff"),
       R"({"a":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = CBORToJSON(c.cbor);
    ASSERT_TRUE(json.ok()) << json.error().text();
    EXPECT_EQ(*json, c.json);
    // Equality alone would also pass if the expected string in the table were not JSON.
    EXPECT_FALSE(Json::parse(*json, nullptr, false).is_discarded());
  }
}

TEST(CBOR, MalformedMessagesAreRefused) {
  // The 400 arrays are all closed and the map has its stop, so depth is the only ground for
  // refusing this message.
  std::string deep = "bf6161";
  for (int i = 0; i < 400; ++i) deep += "9f";
  for (int i = 0; i < 400; ++i) deep += "ff";
  deep += "ff";
  // Where envelope() wraps the bytes, the stated length is right, and the refusal has to come from
  // the content or from what is added after it.
  const std::vector<std::pair<const char*, std::string>> cbor = {
      {"empty", ""},
      {"not an envelope", unhex("bf6161f5ff")},
      {"binary that looks like a map", unhex("d8165a00000002bfff")},
      {"a message that is an array", envelope("9fff")},
      {"envelope longer than its map", envelope("bf6161f5ff") + unhex("f5")},
      {"map without its stop", envelope("bf6161f5")},
      {"number key", envelope("bf01f5ff")},
      {"unknown tag", envelope("bf6161c1f5ff")},
      {"binary tag on text", envelope("bf6161d66161ff")},
      {"reserved head", envelope("bf61611cff")},
      {"indefinite text", envelope("bf61617fff")},
      {"half a UTF-16 unit", envelope("bf616143414243ff")},
      {"simple value 20", envelope("bf6161f0ff")},
      {"nested too deep", envelope(deep)},
  };
  for (const auto& [name, bytes] : cbor) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CBORToJSON(bytes).ok());
  }
  // Every message cut short is refused, wherever the cut falls.
  auto whole = JSONToCBOR(R"({"id":7,"result":{"a":[1.5,"xyz",{"b":null}]}})");
  ASSERT_TRUE(whole.ok());
  // Runs from the empty prefix to one byte short of the whole. The envelope, a double, a string
  // and nested maps are thus cut at their inner bytes as well as between items.
  for (size_t n = 0; n < whole->size(); ++n) {
    EXPECT_FALSE(CBORToJSON(whole->substr(0, n)).ok()) << n;
  }

  std::string too_deep = "{\"a\":";
  for (int i = 0; i < 400; ++i) too_deep += "[";
  for (int i = 0; i < 400; ++i) too_deep += "]";
  too_deep += "}";
  for (const char* json :
       {"", "[1]", "\"s\"", "{} {}", "{\"a\":tru}", "{\"a\":\"open}",
        "{\"a\":1,}", "{a:1}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}",
        "{\"a\":-}", "{\"a\":1.2.3}", "{\"a\":\"\x01\"}"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(JSONToCBOR(json).ok());
  }
  EXPECT_FALSE(JSONToCBOR(too_deep).ok());
}

TEST(CBOR, MessageSizeFromTheEnvelopesHeader) {
  auto cbor = JSONToCBOR(R"({"id":1})");
  ASSERT_TRUE(cbor.ok());
  auto size = CBORMessageSize(*cbor);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, cbor->size());
  // The largest 4-byte length plus the header is 4294967302, which no longer fits 32 bits;
  // size_t{} makes the expected sum in the wider type.
  EXPECT_EQ(*CBORMessageSize(unhex("d8185affffffff")), size_t{0xffffffff} + 7);
  EXPECT_FALSE(CBORMessageSize(unhex("d8185a0000")).ok());        // too short
  // These are the eight bytes of {"id":1}, enough for a header, so it is their values and not
  // their number that must be refused.
  EXPECT_FALSE(CBORMessageSize(unhex("7b226964223a317d")).ok());  // JSON
}

}  // namespace
}  // namespace brpclient
