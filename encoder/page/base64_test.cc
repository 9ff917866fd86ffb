#include "encoder/page/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace encoder {
namespace {

TEST(Base64Test, RFC4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded) << plain;
    std::string out;
    ASSERT_TRUE(Base64Decode(encoded, out)) << encoded;
    EXPECT_EQ(out, plain);
  }
}

TEST(Base64Test, AppendsAfterExistingText) {
  std::string out = "data:image/png;base64,";
  const uint8_t bytes[] = {0x89, 'P', 'N', 'G'};
  AppendBase64(out, bytes, sizeof bytes);
  EXPECT_EQ(out, "data:image/png;base64,iVBORw==");
}

// The block encoders handle 24 and then 12 bytes at a time and the tail
// goes byte by byte: every length around those steps, and every 6-bit value
// in every position of a block, must match a plain bit-by-bit encoder.
TEST(Base64Test, BlocksAndTailsMatchAPlainEncoder) {
  auto plain = [](const std::string& in) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int have = 0;
    for (unsigned char c : in) {
      bits = bits << 8 | c;
      for (have += 8; have >= 6; have -= 6)
        out += kAlphabet[(bits >> (have - 6)) & 63];
    }
    if (have > 0) out += kAlphabet[(bits << (6 - have)) & 63];
    while (out.size() % 4) out += '=';
    return out;
  };
  std::mt19937 rng(11);
  std::string all;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b * 7 + round);
  }
  for (size_t n = 0; n <= 100; ++n) {
    std::string in(n, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    ASSERT_EQ(Base64Encode(in), plain(in)) << "length " << n;
  }
  for (size_t skip = 0; skip < 24; ++skip) {
    const std::string in = all.substr(skip);
    ASSERT_EQ(Base64Encode(in), plain(in)) << "offset " << skip;
  }
}

TEST(Base64Test, RoundTripsRandomBytesOfEveryLengthModThree) {
  std::mt19937 rng(7);
  for (size_t n : {1u, 2u, 3u, 1000u, 1001u, 1002u, 65537u}) {
    std::string in(n, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    std::string enc = Base64Encode(in);
    EXPECT_EQ(enc.size(), Base64EncodedLen(n));
    std::string out;
    ASSERT_TRUE(Base64Decode(enc, out));
    EXPECT_EQ(out, in);
  }
}

TEST(Base64Test, RejectsBadInput) {
  const char* bad[] = {
      "Zg",        // not a multiple of four
      "Zg=",       // short padding
      "Zm9v\n",    // newline
      "Zm 9",      // blank
      "Zm9-",      // URL alphabet
      "Zm9_",      //
      "Z===",      // too much padding
      "====",      //
      "Zg==Zm9v",  // padding before the end
      "Z=9v",      // padding inside a quantum
      "Zm\x80v",   // non-ASCII
  };
  for (const char* in : bad) {
    std::string out;
    EXPECT_FALSE(Base64Decode(in, out)) << in;
  }
}

}  // namespace
}  // namespace encoder
