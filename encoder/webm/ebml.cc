/*
 * Builds EBML elements by appending to a caller's string: an ID, a size field, then the content.
 * The file-local helpers choose byte widths and write big-endian, and the public functions combine
 * them. Nothing is kept between calls, so a master's body must be complete before its size is
 * written, unless ElementBytes supplies that size beforehand.
 */
#include "encoder/webm/ebml.h"

#include <cassert>
#include <cstring>

namespace encoder::webm {
namespace {

// Bits of `v` above the low `bytes` bytes are dropped silently, so callers pick the width first.
void putBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

int uintBytes(uint64_t v) {
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

int idBytes(uint32_t id) {
  int n = 1;
  while (n < 4 && (id >> (8 * n)) != 0) ++n;
  return n;
}

// For example, 126 fits in one byte (0xFE), but 127 would give 0xFF, so it takes two: 0x40 0x7F.
int sizeBytes(uint64_t size) {
  int n = 1;
  // A length of n bytes holds 7n bits; the all-ones value means unknown.
  while (n < 8 && size >= (uint64_t{1} << (7 * n)) - 1) ++n;
  return n;
}

}  // namespace

void PutID(std::string& out, uint32_t id) {
  putBigEndian(out, id, idBytes(id));
}

void PutSize(std::string& out, uint64_t size) {
  const int n = sizeBytes(size);
  putBigEndian(out, size | (uint64_t{1} << (7 * n)), n);
}

// Must choose the same widths as PutID and PutSize, or heads written ahead of their children would
// state wrong lengths.
uint64_t ElementBytes(uint32_t id, uint64_t size) {
  return static_cast<uint64_t>(idBytes(id) + sizeBytes(size)) + size;
}

void PutSize8(std::string& out, uint64_t size) {
  assert(size <= kUnknownSize);
  putBigEndian(out, size | (uint64_t{1} << 56), 8);
}

bool SizeFits(uint64_t size, int len) {
  return len >= 1 && len <= 8 && size < (uint64_t{1} << (7 * len)) - 1;
}

void PutSizeIn(std::string& out, uint64_t size, int len) {
  assert(SizeFits(size, len));
  putBigEndian(out, size | (uint64_t{1} << (7 * len)), len);
}

void PutUint(std::string& out, uint32_t id, uint64_t v) {
  const int n = uintBytes(v);
  PutID(out, id);
  PutSize(out, static_cast<uint64_t>(n));
  putBigEndian(out, v, n);
}

// For example, 127 takes one byte, 128 takes two (00 80), and -129 takes two (FF 7F).
void PutInt(std::string& out, uint32_t id, int64_t v) {
  int n = 1;
  // Enough bytes that the top bit of the first is the sign.
  while (n < 8 && (v < -(int64_t{1} << (8 * n - 1)) ||
                   v >= (int64_t{1} << (8 * n - 1)))) {
    ++n;
  }
  PutID(out, id);
  PutSize(out, static_cast<uint64_t>(n));
  putBigEndian(out, static_cast<uint64_t>(v), n);
}

void PutUint8(std::string& out, uint32_t id, uint64_t v) {
  PutID(out, id);
  PutSize(out, 8);
  putBigEndian(out, v, 8);
}

void PutFloat(std::string& out, uint32_t id, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutID(out, id);
  PutSize(out, 8);
  putBigEndian(out, bits, 8);
}

void PutString(std::string& out, uint32_t id, std::string_view s) {
  PutID(out, id);
  PutSize(out, s.size());
  out.append(s);
}

void PutMaster(std::string& out, uint32_t id, std::string_view body) {
  PutString(out, id, body);
}

void PutVoid(std::string& out, size_t total) {
  // Up to 127, the content is at most 125 bytes, so its size takes one byte and the header exactly
  // two.
  assert(total >= 2 && total <= 127);
  out.push_back(static_cast<char>(kVoid));
  PutSize(out, total - 2);
  out.append(total - 2, '\0');
}

// The ID is stored as content, in its own bytes; only a four-byte ID makes the entry
// kSeekEntryBytes long.
void PutSeek(std::string& out, uint32_t id, uint64_t pos) {
  std::string seek, sid;
  PutID(sid, id);
  PutString(seek, kSeekID, sid);
  PutUint8(seek, kSeekPosition, pos);
  PutMaster(out, kSeek, seek);
}

void PutCues(std::string& out, const std::vector<CuePoint>& points) {
  std::string body;
  for (const CuePoint& c : points) {
    std::string pos, point;
    PutUint(pos, kCueTrack, c.track);
    PutUint(pos, kCueClusterPosition, c.cluster);
    PutUint(point, kCueTime, c.time);
    PutMaster(point, kCueTrackPositions, pos);
    PutMaster(body, kCuePoint, point);
  }
  PutMaster(out, kCues, body);
}

}  // namespace encoder::webm
