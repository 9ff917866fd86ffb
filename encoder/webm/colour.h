// The colour description of a video track, as WebM's Colour element carries
// it, and how a browser's encoder states it. Without one a player guesses,
// and the usual guess, limited-range BT.601, is not what a browser encodes.
#ifndef ENCODER_WEBM_COLOUR_H_
#define ENCODER_WEBM_COLOUR_H_

#include <optional>
#include <string_view>

namespace encoder::webm {

// Codes of ISO/IEC 23001-8, as the Colour element holds them: 2 means
// unspecified; for the range 0 does, 1 is broadcast (limited) and 2 full.
struct Colour {
  int matrix = 2;     // MatrixCoefficients
  int range = 0;      // Range
  int transfer = 2;   // TransferCharacteristics
  int primaries = 2;  // Primaries
  bool operator==(const Colour&) const = default;
};

// The codes for a WebCodecs VideoColorSpace: its primaries, transfer and
// matrix names and its fullRange. A name it does not know, an empty one (a
// null member) and a missing fullRange all give "unspecified".
Colour ColourFromWebCodecs(std::string_view primaries,
                           std::string_view transfer, std::string_view matrix,
                           std::optional<bool> full_range);

}  // namespace encoder::webm

#endif  // ENCODER_WEBM_COLOUR_H_
