// The fast reader must give exactly what nlohmann's parser gives: the same
// value, or a refusal where it refuses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "language_server/browser/browserabstractions/brp_client/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json want =
      nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  const nlohmann::json got = brpclient::ReadJSON(text);
  if (got.is_discarded() != want.is_discarded()) abort();
  if (!want.is_discarded() && (got != want || got.dump() != want.dump()))
    abort();
  return 0;
}
