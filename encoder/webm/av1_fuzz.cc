// The AV1 temporal-unit handling on arbitrary bytes: never a crash, and
// whatever ForBlock accepts splits again into whole OBUs, delimiters left
// out, a key frame led by the sequence header it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoder/webm/av1.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using namespace encoder::webm::av1;
  const bool key = data[0] & 1;
  const std::string_view unit(reinterpret_cast<const char*>(data + 1),
                              size - 1);
  auto header = SequenceHeader(unit);
  if (header.ok() && !header->empty()) (void)CodecPrivate(*header);
  // A sequence header as the first key frame would give it.
  const std::string given(
      "\x0a\x0b\x00\x00\x00\x24\xc4\xff\xdf\x00\x68\x02\x02", 13);
  std::string scratch;
  auto block = ForBlock(unit, key, given, scratch);
  if (!block.ok()) return 0;
  auto obus = SplitObus(*block);
  check(obus.ok());
  bool has_header = false;
  for (const Obu& o : *obus) {
    check(o.type != kTemporalDelimiter);
    has_header |= o.type == kSequenceHeader;
  }
  if (key) check(has_header);
  return 0;
}
