/*
 * Turns the colour names and range flag of WebCodecs into numeric codes by looking each name up in
 * its own small table.
 */
#include "encoder/webm/colour.h"

#include <utility>

namespace encoder::webm {
namespace {

using Names = std::pair<std::string_view, int>;

constexpr Names kPrimaries[] = {
    {"bt709", 1},  {"bt470bg", 5},   {"smpte170m", 6},
    {"bt2020", 9}, {"smpte432", 12},
};
constexpr Names kTransfer[] = {
    {"bt709", 1},         {"smpte170m", 6}, {"linear", 8},
    {"iec61966-2-1", 13}, {"pq", 16},       {"hlg", 18},
};
constexpr Names kMatrix[] = {
    {"rgb", 0},       {"bt709", 1},      {"bt470bg", 5},
    {"smpte170m", 6}, {"bt2020-ncl", 9},
};
constexpr int kUnspecified = 2;

template <size_t N>
int codeOf(const Names (&names)[N], std::string_view name) {
  // The match is exact and case-sensitive. A miss gives 2 and not 0, because 0 is a real matrix
  // code, the one for "rgb".
  for (const auto& [n, code] : names) {
    if (n == name) return code;
  }
  return kUnspecified;
}

}  // namespace

Colour ColourFromWebCodecs(std::string_view primaries,
                           std::string_view transfer, std::string_view matrix,
                           std::optional<bool> full_range) {
  Colour c;
  c.primaries = codeOf(kPrimaries, primaries);
  c.transfer = codeOf(kTransfer, transfer);
  c.matrix = codeOf(kMatrix, matrix);
  // Tested for presence first: a false value means limited range, 1, while a missing one leaves
  // the default 0.
  if (full_range) c.range = *full_range ? 2 : 1;
  return c;
}

}  // namespace encoder::webm
