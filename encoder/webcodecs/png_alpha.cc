/*
 * Walks a PNG's chunks from the signature on until one settles whether the image has transparency.
 */
#include "encoder/webcodecs/png_alpha.h"

#include <cstdint>

#include "encoder/input/png_split.h"

namespace encoder::webcodecs {
bool PNGHasAlpha(std::string_view png) {
  if (png.substr(0, kPNGSignature.size()) != kPNGSignature) return false;
  size_t at = kPNGSignature.size();
  // Each chunk: length, type, data, CRC.
  while (png.size() - at >= 8) {
    // Held in 64 bits so that length + 4 below cannot wrap, even for 0xffffffff.
    const uint64_t length = PNGUint32(png, at);
    const std::string_view type = png.substr(at + 4, 4);
    const size_t data = at + 8;
    if (type == "IHDR") {
      // Colour type is the tenth byte of IHDR's data.
      if (length < 13 || png.size() - data < 10) return false;
      const uint8_t colour_type = static_cast<uint8_t>(png[data + 9]);
      if (colour_type == 4 || colour_type == 6) return true;
    } else if (type == "tRNS") {
      return true;
    } else if (type == "IDAT" || type == "IEND") {
      return false;
    }
    // Checked before at moves, so at never passes png.size() and the loop's subtraction cannot
    // underflow; the 4 is the CRC.
    if (png.size() - data < length + 4) return false;
    at = data + static_cast<size_t>(length) + 4;
  }
  return false;
}

}  // namespace encoder::webcodecs
