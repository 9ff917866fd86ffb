#include "encoder/page/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace encoder {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

// Two output characters for each 12-bit group: half the lookups of a
// character table, and each store writes two bytes.
struct PairTable {
  char pairs[4096][2];
};
constexpr PairTable makePairTable() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    t.pairs[i][0] = kAlphabet[i >> 6];
    t.pairs[i][1] = kAlphabet[i & 63];
  }
  return t;
}
constexpr PairTable kPairs = makePairTable();

#if defined(__x86_64__)
// 12 bytes become 16 characters per step (W. Mula and D. Lemire's method):
// one shuffle puts each 3-byte group into a 32-bit lane, two multiplies
// move the four 6-bit fields into bytes, and a 16-entry shuffle table adds
// the offset of each field's range in the alphabet. Reads 16 bytes per
// step, so it stops 4 bytes early and returns how far it got.
__attribute__((target("ssse3"))) size_t encodeSSSE3(const uint8_t* data,
                                                    size_t n, char* p) {
  const __m128i spread =
      _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i shift = _mm_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, p += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i hi =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)),
                        _mm_set1_epi32(0x04000040));
    const __m128i lo =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)),
                        _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(hi, lo);
    __m128i range = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), idx);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(shift, range), idx);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), chars);
  }
  return i;
}

// The same per 128-bit lane, 24 bytes a step: each lane loads its own 12
// bytes, so the lane-local shuffle needs no data from the other lane. Reads
// [i, i + 28), so it stops 4 bytes early too.
__attribute__((target("avx2"))) size_t encodeAVX2(const uint8_t* data, size_t n,
                                                  char* p) {
  const __m256i spread = _mm256_broadcastsi128_si256(
      _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m256i shift = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0));
  size_t i = 0;
  for (; i + 28 <= n; i += 24, p += 32) {
    const __m128i a =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 12));
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i hi =
        _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                           _mm256_set1_epi32(0x04000040));
    const __m256i lo =
        _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                           _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(hi, lo);
    __m256i range = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    range =
        _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars =
        _mm256_add_epi8(_mm256_shuffle_epi8(shift, range), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), chars);
  }
  return i;
}

const bool kHaveSSSE3 = __builtin_cpu_supports("ssse3");
const bool kHaveAVX2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void AppendBase64(std::string& out, const uint8_t* data, size_t n) {
  const size_t start = out.size();
  out.resize(start + Base64EncodedLen(n));
  char* p = out.data() + start;
  size_t i = 0;
#if defined(__x86_64__)
  if (kHaveAVX2) {
    i = encodeAVX2(data, n, p);
    p += i / 3 * 4;
  }
  if (kHaveSSSE3) {
    const size_t done = encodeSSSE3(data + i, n - i, p);
    i += done;
    p += done / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3) {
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
