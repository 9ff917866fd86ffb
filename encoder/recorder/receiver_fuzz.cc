// Fuzzes the chunk decoder's message reading and the base64 it relies on:
// any payload is read or refused without a crash, and base64 round trips.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoder/page/base64.h"
#include "encoder/recorder/receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The payload as the page would send it; a decodable one goes on to the
  // base64 step as in the decoder.
  encoder::webmMessage msg;
  if (encoder::decodeWebMMessage(input, msg) && !msg.Data.empty()) {
    std::string chunk;
    if (encoder::Base64Decode(msg.Data, chunk) &&
        encoder::Base64Encode(chunk).size() != msg.Data.size()) {
      std::abort();
    }
  }

  // Encoding then decoding gives the input back, also behind a prefix.
  const std::string encoded = encoder::Base64Encode(input);
  if (encoded.size() != encoder::Base64EncodedLen(size)) std::abort();
  std::string decoded = "stale";
  if (!encoder::Base64Decode(encoded, decoded) || decoded != input)
    std::abort();
  std::string appended = "ab";
  encoder::AppendBase64(appended, data, size);
  if (appended.compare(0, 2, "ab") != 0 || appended.substr(2) != encoded) {
    std::abort();
  }

  // The input as base64: whatever decodes re-encodes to the same length and
  // decodes to the same bytes again.
  std::string bytes;
  if (encoder::Base64Decode(input, bytes)) {
    const std::string again = encoder::Base64Encode(bytes);
    std::string twice;
    if (again.size() != size || !encoder::Base64Decode(again, twice) ||
        twice != bytes) {
      std::abort();
    }
  }
  return 0;
}
