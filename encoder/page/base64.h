// Base64 of RFC 4648 with the standard alphabet and "=" padding.
#ifndef ENCODER_PAGE_BASE64_H_
#define ENCODER_PAGE_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace encoder {

// Length of the padded encoding of n bytes.
constexpr size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

// Appends the encoding of data[0, n) to out, growing it once and writing the
// characters straight into its buffer: frames are tens of megabytes.
void AppendBase64(std::string& out, const uint8_t* data, size_t n);

inline std::string Base64Encode(std::string_view in) {
  std::string out;
  AppendBase64(out, reinterpret_cast<const uint8_t*>(in.data()), in.size());
  return out;
}

// Strict decoding: the length must be a multiple of four, every character
// must be in the alphabet, and "=" may only pad the last quantum. Returns
// false on bad input, leaving out unspecified.
bool Base64Decode(std::string_view in, std::string& out);

}  // namespace encoder

#endif  // ENCODER_PAGE_BASE64_H_
