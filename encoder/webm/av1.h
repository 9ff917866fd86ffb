// AV1 in WebM: what the muxer needs of an encoder's temporal units, which
// come as OBUs with size fields (the low-overhead format). A block holds a
// temporal unit without its temporal delimiters; a key frame's carries the
// sequence header; and the track's CodecPrivate is the av1C record, built
// from that sequence header.
#ifndef ENCODER_WEBM_AV1_H_
#define ENCODER_WEBM_AV1_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/task/error.h"

namespace encoder::webm::av1 {

inline constexpr int kSequenceHeader = 1;
inline constexpr int kTemporalDelimiter = 2;

struct Obu {
  int type = 0;
  std::string_view bytes;  // the whole OBU, its header included
};

// The OBUs of a temporal unit; an error when one has no size field or runs
// past the end.
base::Result<std::vector<Obu>> SplitObus(std::string_view unit);

// The temporal unit's sequence header OBU; empty when it has none.
base::Result<std::string_view> SequenceHeader(std::string_view unit);

// The temporal unit as a block holds it: its temporal delimiters left out,
// and for a key frame without a sequence header `sequence_header` put
// first. A view of `unit` when that changes nothing, else of `scratch`.
base::Result<std::string_view> ForBlock(std::string_view unit, bool key,
                                        std::string_view sequence_header,
                                        std::string& scratch);

// The av1C record: the four bytes of the AV1 codec configuration, read from
// the sequence header OBU, followed by that OBU.
base::Result<std::string> CodecPrivate(std::string_view sequence_header);

}  // namespace encoder::webm::av1

#endif  // ENCODER_WEBM_AV1_H_
