/*
 * Compares parsed values and complete error texts, so a wrong function name or quoted input also
 * fails. Unsigned parsing runs through one table in base 0, which reaches prefixes, octal and
 * underscores. The signed and boolean tests call the parsers directly and concentrate on range
 * limits and refused spellings.
 */
#include "base/strings/strconv.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ParseUintTest, BaseZero) {
  struct Case {
    const char* in;
    uint64_t want;
    const char* err;  // empty: accepted
  } cases[] = {
      {"200", 200, ""},
      {"0x10", 16, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"0B11", 3, ""},
      {"0", 0, ""},
      {"1_000", 1000, ""},
      {"0x_ff", 255, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"12MB", 0, "strconv.ParseUint: parsing \"12MB\": invalid syntax"},
      {"18446744073709551616", 0,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of "
       "range"},
      {"1__0", 0, "strconv.ParseUint: parsing \"1__0\": invalid syntax"},
      {"_1", 0, "strconv.ParseUint: parsing \"_1\": invalid syntax"},
      {"1_", 0, "strconv.ParseUint: parsing \"1_\": invalid syntax"},
      {"0x", 0, "strconv.ParseUint: parsing \"0x\": invalid syntax"},
      {"08", 0, "strconv.ParseUint: parsing \"08\": invalid syntax"},
      {"-1", 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {" 1", 0, "strconv.ParseUint: parsing \" 1\": invalid syntax"},
      {"", 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<uint64_t> r = ParseUint(c.in, 0);
    if (*c.err == '\0') {
      // ASSERT leaves the test here on failure, because the next line dereferences the result,
      // which must hold a value.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  EXPECT_FALSE(ParseUint("1_000", 10).ok());  // underscores only in base 0
}

TEST(AtoiTest, Cases) {
  EXPECT_EQ(*Atoi("3"), 3);
  EXPECT_EQ(*Atoi("-1"), -1);
  EXPECT_EQ(*Atoi("+256"), 256);
  // The magnitude, 2^63, is one more than the largest positive value and is accepted only because
  // of the minus sign.
  EXPECT_EQ(*Atoi("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(Atoi("warn").error().text(),
            "strconv.Atoi: parsing \"warn\": invalid syntax");
  // Nothing is left after the sign is stripped, yet the error must still quote the sign.
  EXPECT_EQ(Atoi("-").error().text(),
            "strconv.Atoi: parsing \"-\": invalid syntax");
  EXPECT_EQ(Atoi("0x10").error().text(),
            "strconv.Atoi: parsing \"0x10\": invalid syntax");
  // 2^63 fits the unsigned parser, so this error comes from the signed limit check that follows
  // it.
  EXPECT_EQ(
      Atoi("9223372036854775808").error().text(),
      "strconv.Atoi: parsing \"9223372036854775808\": value out of range");
}

TEST(ParseBoolTest, TwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_FALSE(*ParseBool(f)) << f;
  // Matching is by exact spelling, so mixed case such as tRUE fails, and so does a number other
  // than 0 or 1.
  for (const char* bad : {"yes", "tRUE", "", "2"})
    EXPECT_FALSE(ParseBool(bad).ok()) << bad;
  EXPECT_EQ(ParseBool("yes").error().text(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

}  // namespace
}  // namespace base
