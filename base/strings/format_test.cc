/*
 * Pins down the formatter's exact output by comparing whole strings, so a change in padding, sign
 * or escaping fails a test. Most checks call Sprintf, which starts from an empty string, while one
 * calls AppendF on a string that already holds text. Quoting and durations run through tables of
 * input and expected text.
 */
#include "base/strings/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

// Its const String() is what HasString looks for, so an argument of this type becomes kCustom and
// is printed through AppendString.
struct Named {
  std::string String() const { return "named"; }
};

TEST(SprintfTest, Verbs) {
  Error err = Error::New("boom: it broke");
  std::string s = "text";
  std::string_view sv = "view";
  const char* cs = "chars";
  EXPECT_EQ(Sprintf("failed: %v", err), "failed: boom: it broke");
  EXPECT_EQ(Sprintf("%s|%s|%s|%s", s, sv, cs, err),
            "text|view|chars|boom: it broke");
  EXPECT_EQ(Sprintf("%v %v %v", s, sv, cs), "text view chars");
  EXPECT_EQ(Sprintf("%d %d %d", 0, -42, uint64_t{18446744073709551615u}),
            "0 -42 18446744073709551615");
  // int8_t prints as a number, not as a character. The lowest int64_t is written as a subtraction
  // because 9223372036854775808 alone does not fit a signed 64-bit literal.
  EXPECT_EQ(Sprintf("%v %v", int8_t{-128}, int64_t{-9223372036854775807 - 1}),
            "-128 -9223372036854775808");
  EXPECT_EQ(Sprintf("100%% of %d", 3), "100% of 3");
  EXPECT_EQ(Sprintf("%q", "WARN"), "\"WARN\"");
  EXPECT_EQ(Sprintf("%v %t", true, false), "true false");
  EXPECT_EQ(Sprintf("%v", Named{}), "named");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
}

TEST(SprintfTest, WidthPrecisionAndBases) {
  // The sign counts towards the width and zeros go after it: -42 in width 5 becomes -0042.
  EXPECT_EQ(Sprintf("[%5d][%-5d][%05d][%+d]", 42, 42, -42, 7),
            "[   42][42   ][-0042][+7]");
  EXPECT_EQ(Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5),
            "ff FF 0xff 10 101");
  EXPECT_EQ(Sprintf("[%6s][%-6s][%.2s]", "ab", "ab", "abcdef"),
            "[    ab][ab    ][ab]");
  EXPECT_EQ(Sprintf("%.3f %v %v %v %e", 3.14159, 1.5, 1e6, 1e-5, 1234.5),
            "3.142 1.5 1e+06 1e-05 1.234500e+03");
  EXPECT_EQ(Sprintf("%c%c", 'h', 0x263A), "h\xE2\x98\xBA");
  EXPECT_EQ(Sprintf("%x", std::string("\x01\xff")), "01ff");
}

TEST(SprintfTest, Mistakes) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
}

TEST(SprintfTest, AppendFKeepsExistingText) {
  std::string out = "head ";
  AppendF(out, "%d-%s", 7, "tail");
  EXPECT_EQ(out, "head 7-tail");
}

// The control-character case gives its length, 4, because the leading zero byte would otherwise
// end the string at once.
TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\tx\r", R"("l1\nl2\tx\r")"},
      {std::string("\x00\x07\x1b\x7f", 4), R"("\x00\a\x1b\x7f")"},
      {"bad \xff byte \xc3", R"("bad \xff byte \xc3")"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85 nbsp\xC2\xA0 bom\xEF\xBB\xBF",
       R"("\u0085 nbsp\u00a0 bom\ufeff")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Once hours appear, minutes and seconds are printed even at zero, as in 1h0m0s. The INT64_MIN row
// covers a count whose positive value does not fit int64_t.
TEST(DurationTest, ShortForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {10s, "10s"},
      {1500ms, "1.5s"},
      {150s, "2m30s"},
      {1h, "1h0m0s"},
      {3723s + 4ms, "1h2m3.004s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(c.d), c.want);
    EXPECT_EQ(Sprintf("%v", c.d), c.want);
  }
  EXPECT_EQ(Sprintf("waiting %v", std::chrono::seconds(15)), "waiting 15s");
}

}  // namespace
}  // namespace base
