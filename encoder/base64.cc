/*
 * Converts bytes to and from base64 text with lookup tables built at compile time. Encoding
 * appends to the caller's string: each three bytes take two 12-bit lookups, and one or two bytes
 * left over are finished from the alphabet with '=' padding. Decoding replaces the caller's
 * string, takes four characters at a time through the reverse table and returns false on malformed
 * input.
 */
#include "encoder/base64.h"

#include <array>
#include <cstring>

namespace encoder {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kInvalid = 0xff;

// Characters outside the alphabet keep kInvalid. That includes '=', so one placed anywhere but in
// the final padding fails the decode.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// Two output characters for each 12-bit group: half the lookups of a
// character table, and each store writes two bytes.
struct PairTable {
  char pairs[4096][2];
};
constexpr PairTable MakePairTable() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    t.pairs[i][0] = kAlphabet[i >> 6];
    t.pairs[i][1] = kAlphabet[i & 63];
  }
  return t;
}
constexpr PairTable kPairs = MakePairTable();

}  // namespace

// data must not point into out, since the resize can move its buffer.
void AppendBase64(std::string& out, const uint8_t* data, size_t n) {
  const size_t start = out.size();
  out.resize(start + Base64EncodedLen(n));
  char* p = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // For "Man", v is 0x4d616e: the upper half 0x4d6 gives "TW", the lower half 0x16e gives "Fu".
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 |
                       uint32_t{data[i + 2]};
    std::memcpy(p, kPairs.pairs[v >> 12], 2);
    std::memcpy(p + 2, kPairs.pairs[v & 4095], 2);
    p += 4;
  }
  const size_t rest = n - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  p[0] = kAlphabet[v >> 18];
  p[1] = kAlphabet[(v >> 12) & 63];
  p[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  p[3] = '=';
}

bool Base64Decode(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() % 4 != 0) return false;
  if (in.empty()) return true;
  size_t pad = 0;
  if (in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
  // Eight characters ending in one '=' give 8 / 4 * 3 - 1 = 5 bytes.
  out.resize(in.size() / 4 * 3 - pad);
  const auto* s = reinterpret_cast<const uint8_t*>(in.data());
  char* p = out.data();
  const size_t full = in.size() - (pad ? 4 : 0);
  for (size_t i = 0; i < full; i += 4) {
    const uint32_t a = kDecode[s[i]], b = kDecode[s[i + 1]],
                   c = kDecode[s[i + 2]], d = kDecode[s[i + 3]];
    if ((a | b | c | d) & 0xc0) return false;  // kInvalid has these bits
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    p[0] = static_cast<char>(v >> 16);
    p[1] = static_cast<char>(v >> 8);
    p[2] = static_cast<char>(v);
    p += 3;
  }
  if (pad) {
    const size_t i = full;
    const uint32_t a = kDecode[s[i]], b = kDecode[s[i + 1]];
    const uint32_t c = pad == 1 ? kDecode[s[i + 2]] : 0;
    if ((a | b | c) & 0xc0) return false;
    const uint32_t v = a << 18 | b << 12 | c << 6;
    p[0] = static_cast<char>(v >> 16);
    if (pad == 1) p[1] = static_cast<char>(v >> 8);
  }
  return true;
}

}  // namespace encoder
