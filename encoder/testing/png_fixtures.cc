/*
 * Builds PNG byte strings in memory, from a bare truncated header to a complete image. Chunks are
 * assembled by appending to one string, with big-endian lengths and a CRC computed over bytes
 * already written. The content is deterministic, so repeated runs see the same bytes.
 */
#include "encoder/testing/png_fixtures.h"

#include <algorithm>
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
  // Declares the usual 13 data bytes, but only the 8 of width and height follow: the result ends
  // mid-chunk, without a CRC.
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
  // An offset survives the reallocation that append may cause; the CRC covers type and data, not
  // the length.
  const size_t typed = png.size();
  png.append(type).append(data);
  PutBE32(png, CRC32(std::string_view(png).substr(typed)));
}

std::string MakePNG(uint32_t width, uint32_t height, std::string_view idat) {
  std::string png(kPNGSignature), ihdr;
  PutBE32(ihdr, width);
  PutBE32(ihdr, height);
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  AppendChunk(png, "IHDR", ihdr);
  if (!idat.empty()) AppendChunk(png, "IDAT", idat);
  AppendChunk(png, "IEND", "");
  return png;
}

// Xorshift: a zero seed would stay zero and give only zero bytes.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 32);
  }
  return s;
}

const std::string& OversizedPNG() {
  static const std::string png = [] {
    constexpr uint32_t kW = 6000, kH = 6100;
    constexpr size_t kRow = kW * 3 + 1;
    std::string raw = RandomBytes(kRow * kH, 0x9E3779B97F4A7C15ull);
    for (size_t y = 0; y < kH; ++y) raw[y * kRow] = 0;  // filter: none
    std::string z("\x78\x01", 2);
    z.reserve(raw.size() + raw.size() / 65535 * 5 + 16);
    // Stored deflate blocks hold at most 65535 bytes, so the 109806100 raw bytes take 1676 blocks,
    // the last of 34975 and flagged final.
    for (size_t at = 0; at < raw.size(); at += 65535) {
      const size_t len = std::min<size_t>(65535, raw.size() - at);
      z.push_back(at + len == raw.size() ? 1 : 0);
      z.push_back(static_cast<char>(len & 0xFF));
      z.push_back(static_cast<char>(len >> 8));
      z.push_back(static_cast<char>(~len & 0xFF));
      z.push_back(static_cast<char>((~len >> 8) & 0xFF));
      z.append(raw, at, len);
    }
    // Adler-32 of the uncompressed bytes, which ends the zlib stream.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
      a = (a + c) % 65521;
      b = (b + a) % 65521;
    }
    PutBE32(z, b << 16 | a);
    return MakePNG(kW, kH, z);
  }();
  return png;
}

}  // namespace encoder::fixtures
