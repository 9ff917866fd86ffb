#include "encoder/testing/png_fixtures.h"

#include <array>

#include "encoder/input/png_split.h"

namespace encoder::fixtures {
namespace {

uint32_t CRC32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace

std::string PNGHeader(uint32_t width, uint32_t height, std::string_view chunk) {
  std::string s(kPNGSignature);
  PutBE32(s, 13);
  s.append(chunk);
  PutBE32(s, width);
  PutBE32(s, height);
  return s;
}

void PutBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

void AppendChunk(std::string& png, std::string_view type,
                 std::string_view data) {
  PutBE32(png, static_cast<uint32_t>(data.size()));
  const size_t typed = png.size();
  png.append(type).append(data);
  PutBE32(png, CRC32(std::string_view(png).substr(typed)));
}

std::string MakePNG(uint32_t width, uint32_t height, std::string_view idat) {
  std::string png(kPNGSignature), ihdr;
  PutBE32(ihdr, width);
  PutBE32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  AppendChunk(png, "IHDR", ihdr);
  if (!idat.empty()) AppendChunk(png, "IDAT", idat);
  AppendChunk(png, "IEND", "");
  return png;
}

}  // namespace encoder::fixtures
