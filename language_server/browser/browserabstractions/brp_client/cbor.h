// The browser's binary form of its protocol messages, spoken on
// --remote-debugging-pipe=cbor: the JSON value model in CBOR (RFC 8949),
// each map inside an envelope (tag 24 on a byte string with a 4-byte
// length) that gives its size up front, and the whole message one such map.
// The browser puts some of its arrays in envelopes too.
// The browser reads it without parsing text: a 1080p frame's reply cost its
// main process 3.4 ms as JSON and 1.4 ms as CBOR.
//
// The rest of the client speaks JSON; the pipe transport converts each
// message as it goes out and comes in.
#ifndef BRP_CLIENT_CBOR_H_
#define BRP_CLIENT_CBOR_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/task/error.h"

namespace brpclient {

// An envelope's header: tag 24, then a byte string's head with a 4-byte
// length.
inline constexpr size_t kCBOREnvelopeHeader = 7;

// The CBOR of one JSON message, as the browser itself would convert it:
// integers that fit 32 bits as integers, other numbers as doubles, strings
// as UTF-8 text strings, maps in envelopes, arrays of indefinite length.
base::Result<std::string> JSONToCBOR(std::string_view json);

// The JSON text of one message that the browser sent in CBOR: its UTF-16
// strings as UTF-8 (a lone surrogate as U+FFFD), its binary (tag 22) as
// base64, integral doubles below 2^53 without a fraction, as the browser
// writes them in JSON.
base::Result<std::string> CBORToJSON(std::string_view cbor);

// The length of the message that `head` (at least kCBOREnvelopeHeader bytes)
// begins, header included; an error when it is not an envelope.
base::Result<size_t> CBORMessageSize(std::string_view head);

}  // namespace brpclient

#endif  // BRP_CLIENT_CBOR_H_
