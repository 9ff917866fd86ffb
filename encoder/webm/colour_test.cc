/*
 * Checks ColourFromWebCodecs against two tables of cases. The first test sets one name at a time
 * and compares the whole struct, which catches both a wrong code and a change to another field;
 * the second covers the range flag and full combinations of names. Each loop opens a trace, so a
 * failure says which row it came from.
 */
#include "encoder/webm/colour.h"

#include <gtest/gtest.h>

#include <ostream>

namespace encoder::webm {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Colour's own namespace,
// outside the unnamed one below.
void PrintTo(const Colour& c, std::ostream* os) {
  *os << "{matrix " << c.matrix << ", range " << c.range << ", transfer "
      << c.transfer << ", primaries " << c.primaries << "}";
}

namespace {

// Each name maps to its code and touches no other field, which stays
// unspecified.
TEST(Colour, MapsEachWebCodecsNameToItsCode) {
  enum Field { kPrimary, kTransfer, kMatrix };
  struct Case {
    Field field;
    const char* name;
    int code;
  };
  // Rows with code 2 are misses: the wrong case or a trailing space is enough, as the lookup trims
  // and folds nothing.
  const Case cases[] = {
      {kPrimary, "bt709", 1},
      {kPrimary, "bt470bg", 5},
      {kPrimary, "smpte170m", 6},
      {kPrimary, "bt2020", 9},
      {kPrimary, "smpte432", 12},
      {kPrimary, "smpte240m", 2},  // not a WebCodecs name
      {kPrimary, "BT709", 2},      // names are lower case
      {kPrimary, "bt709 ", 2},
      {kPrimary, "", 2},
      {kTransfer, "bt709", 1},
      {kTransfer, "smpte170m", 6},
      {kTransfer, "iec61966-2-1", 13},
      {kTransfer, "linear", 8},
      {kTransfer, "pq", 16},
      {kTransfer, "hlg", 18},
      {kTransfer, "srgb", 2},
      {kTransfer, "", 2},
      {kMatrix, "rgb", 0},
      {kMatrix, "bt709", 1},
      {kMatrix, "bt470bg", 5},
      {kMatrix, "smpte170m", 6},
      {kMatrix, "bt2020-ncl", 9},
      {kMatrix, "bt2020-cl", 2},
      {kMatrix, "", 2},
  };
  for (const Case& c : cases) {
    // The field prints as its number, so the row for "pq" is traced as "1 pq".
    SCOPED_TRACE(std::to_string(c.field) + " " + c.name);
    Colour want;
    switch (c.field) {
      case kPrimary:
        want.primaries = c.code;
        break;
      case kTransfer:
        want.transfer = c.code;
        break;
      case kMatrix:
        want.matrix = c.code;
        break;
    }
    // The two names not under test are passed empty, and the range as nullopt, so those fields
    // must come back at their defaults.
    const Colour got = ColourFromWebCodecs(
        c.field == kPrimary ? c.name : "", c.field == kTransfer ? c.name : "",
        c.field == kMatrix ? c.name : "", std::nullopt);
    EXPECT_EQ(got, want);
  }
}

TEST(Colour, MapsTheRangeAndWholeColourSpaces) {
  struct Case {
    const char* name;
    const char *primaries, *transfer, *matrix;
    std::optional<bool> full_range;
    Colour want;
  };
  // Designated initialisers must follow the order the fields are declared in, matrix first; a
  // field left out keeps its default.
  const Case cases[] = {
      {"range unknown", "", "", "", std::nullopt, Colour{}},
      {"full range", "", "", "", true, Colour{.range = 2}},
      {"limited range", "", "", "", false, Colour{.range = 1}},
      // What a browser's VP9 encoder reports for camera-like content.
      {"full-range BT.709", "bt709", "bt709", "bt709", true,
       Colour{.matrix = 1, .range = 2, .transfer = 1, .primaries = 1}},
      {"sRGB", "bt709", "iec61966-2-1", "rgb", true,
       Colour{.matrix = 0, .range = 2, .transfer = 13, .primaries = 1}},
      {"BT.601 broadcast", "smpte170m", "smpte170m", "smpte170m", false,
       Colour{.matrix = 6, .range = 1, .transfer = 6, .primaries = 6}},
      {"HDR10", "bt2020", "pq", "bt2020-ncl", false,
       Colour{.matrix = 9, .range = 1, .transfer = 16, .primaries = 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        ColourFromWebCodecs(c.primaries, c.transfer, c.matrix, c.full_range),
        c.want);
  }
}

}  // namespace
}  // namespace encoder::webm
