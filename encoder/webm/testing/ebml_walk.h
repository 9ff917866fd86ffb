// Reads EBML elements back, for tests that check the structure of a WebM
// stream: each element's ID, where its content lies and whether its size
// was left unknown.
#ifndef ENCODER_WEBM_TESTING_EBML_WALK_H_
#define ENCODER_WEBM_TESTING_EBML_WALK_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace encoder::webm::testing {

struct Element {
  uint32_t id = 0;
  size_t start = 0;  // of the element's header
  size_t data = 0;   // of its content
  size_t size = 0;   // of its content; to the end of the range when unknown
  bool unknown_size = false;
};

// The elements one after another in bytes[begin, end); nullopt when one
// does not parse or overruns the range.
inline std::optional<std::vector<Element>> Children(std::string_view bytes,
                                                    size_t begin, size_t end) {
  std::vector<Element> out;
  size_t p = begin;
  auto vint = [&](bool keep_marker, uint64_t& v, bool& all_ones) {
    if (p >= end) return false;
    const uint8_t first = static_cast<uint8_t>(bytes[p]);
    int len = 1;
    while (len <= 8 && !(first & (0x80 >> (len - 1)))) ++len;
    if (len > 8 || p + len > end) return false;
    v = keep_marker ? first : (first & (0xFF >> len));
    all_ones = (first & (0xFF >> len)) == (0xFF >> len);
    for (int i = 1; i < len; ++i) {
      const uint8_t b = static_cast<uint8_t>(bytes[p + i]);
      v = (v << 8) | b;
      all_ones &= b == 0xFF;
    }
    p += len;
    return true;
  };
  while (p < end) {
    Element e;
    e.start = p;
    uint64_t id, size;
    bool ones;
    if (!vint(true, id, ones) || !vint(false, size, ones)) return std::nullopt;
    e.id = static_cast<uint32_t>(id);
    e.data = p;
    if (ones) {
      e.unknown_size = true;
      e.size = end - p;
    } else {
      if (size > end - p) return std::nullopt;
      e.size = size;
    }
    p = e.data + e.size;
    out.push_back(e);
  }
  return out;
}

inline uint64_t Uint(std::string_view bytes, const Element& e) {
  uint64_t v = 0;
  for (size_t i = 0; i < e.size; ++i) {
    v = (v << 8) | static_cast<uint8_t>(bytes[e.data + i]);
  }
  return v;
}

// A signed integer: two's complement in the element's bytes.
inline int64_t Int(std::string_view bytes, const Element& e) {
  if (e.size == 0) return 0;
  uint64_t v = Uint(bytes, e);
  if (e.size < 8 && (v >> (8 * e.size - 1)) != 0)
    v |= ~uint64_t{0} << (8 * e.size);
  return static_cast<int64_t>(v);
}

inline double Float(std::string_view bytes, const Element& e) {
  uint64_t bits = Uint(bytes, e);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace encoder::webm::testing

#endif  // ENCODER_WEBM_TESTING_EBML_WALK_H_
