// Whether a PNG carries transparency, from its bytes alone.
#ifndef ENCODER_WEBCODECS_PNG_ALPHA_H_
#define ENCODER_WEBCODECS_PNG_ALPHA_H_

#include <string_view>

namespace encoder::webcodecs {

// True when the image declares an alpha channel (colour type 4 or 6 in
// IHDR) or a tRNS chunk before its first IDAT. Only the chunk layout is
// read, never the pixels or the CRCs; anything that is not a PNG, or is cut
// off before IDAT, counts as what was read of it.
bool PNGHasAlpha(std::string_view png);

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_PNG_ALPHA_H_
