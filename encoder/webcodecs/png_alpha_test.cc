/*
 * Builds small PNGs in memory and checks PNGHasAlpha's answer for each in one table-driven test.
 * IHDR makes the header data and PNG puts the signature before the given chunks, so a case states
 * little more than its colour type and chunk order. Two cases then cut or extend those bytes to
 * reach the bounds checks.
 */
#include "encoder/webcodecs/png_alpha.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/testing/png_fixtures.h"

namespace encoder::webcodecs {
namespace {

using fixtures::AppendChunk;
using fixtures::PutBE32;

// Gives 4 + 4 + 1 + 1 + 3 = 13 bytes, so the colour type sits at offset 9, where PNGHasAlpha reads
// it.
std::string IHDR(uint8_t colour_type) {
  std::string d;
  PutBE32(d, 320);
  PutBE32(d, 240);
  d += static_cast<char>(8);  // bit depth
  d += static_cast<char>(colour_type);
  d += std::string(3, '\0');  // compression, filter, interlace
  return d;
}

// Chunks after the signature, in order.
std::string PNG(
    const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (const auto& [type, data] : chunks) AppendChunk(png, type, data);
  return png;
}

TEST(PNGHasAlpha, FromTheColourTypeOrATransparencyChunk) {
  struct Case {
    const char* name;
    std::string png;
    bool alpha;
  };
  const std::string idat = "IDAT", trns = "tRNS", plte = "PLTE";
  // The cut IHDR keeps 5 data bytes, too few to reach the colour type. In the last case the length
  // 0xfffffff0 exceeds what is left, so the walk ends before the tRNS behind it.
  const std::vector<Case> cases = {
      {"greyscale", PNG({{"IHDR", IHDR(0)}, {idat, "x"}}), false},
      {"RGB", PNG({{"IHDR", IHDR(2)}, {idat, "x"}}), false},
      {"palette", PNG({{"IHDR", IHDR(3)}, {plte, "abc"}, {idat, "x"}}), false},
      {"grey and alpha", PNG({{"IHDR", IHDR(4)}, {idat, "x"}}), true},
      {"RGBA", PNG({{"IHDR", IHDR(6)}, {idat, "x"}}), true},
      {"palette with tRNS",
       PNG({{"IHDR", IHDR(3)}, {plte, "abc"}, {trns, "\x40"}, {idat, "x"}}),
       true},
      {"RGB with tRNS",
       PNG({{"IHDR", IHDR(2)}, {trns, "\0\0\0\0\0\0"}, {idat, "x"}}), true},
      // Past the first IDAT, tRNS is not the image's.
      {"tRNS after IDAT", PNG({{"IHDR", IHDR(2)}, {idat, "x"}, {trns, "ab"}}),
       false},
      {"RGBA header alone", PNG({{"IHDR", IHDR(6)}}), true},
      {"not a PNG", std::string("GIF89a") + IHDR(6), false},
      {"empty", "", false},
      {"IHDR cut short", PNG({{"IHDR", IHDR(6)}}).substr(0, 8 + 8 + 5), false},
      {"chunk longer than the bytes",
       PNG({{"IHDR", IHDR(2)}}) + std::string("\xff\xff\xff\xf0tEXt", 8) +
           std::string("\0\0\0\1tRNS", 8),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PNGHasAlpha(c.png), c.alpha) << c.name;
  }
}

}  // namespace
}  // namespace encoder::webcodecs
