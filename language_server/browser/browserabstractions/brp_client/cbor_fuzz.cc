// Whatever the browser's pipe carries, its CBOR either is refused or reads
// as valid JSON, which in turn converts to CBOR and back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "language_server/browser/browserabstractions/brp_client/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto json = brpclient::CBORToJSON(bytes);
  if (!json.ok()) return 0;
  if (nlohmann::json::parse(*json, nullptr, false).is_discarded()) abort();
  auto again = brpclient::JSONToCBOR(*json);
  if (!again.ok()) abort();
  auto back = brpclient::CBORToJSON(*again);
  if (!back.ok()) abort();
  if (nlohmann::json::parse(*back, nullptr, false).is_discarded()) abort();
  return 0;
}
