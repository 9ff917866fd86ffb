#include "language_server/browser/browserabstractions/brp_client/json_read.h"

#include <simdjson.h>

#include <string>

namespace brpclient {
namespace {

using Json = nlohmann::json;

// Past this size the full parser's buffers (several times the message)
// would stay allocated for the rest of the run; the rare large message goes
// the slow way instead.
constexpr size_t kFastLimit = 16 << 20;

Json convert(simdjson::dom::element e) {
  using Type = simdjson::dom::element_type;
  switch (e.type()) {
    case Type::OBJECT: {
      Json o = Json::object();
      // A repeated member keeps its last value, as nlohmann's parser does.
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      for (auto field : fields) {
        o[std::string(field.key)] = convert(field.value);
      }
      return o;
    }
    case Type::ARRAY: {
      Json a = Json::array();
      const simdjson::dom::array items = e.get_array().value_unsafe();
      for (auto item : items) a.push_back(convert(item));
      return a;
    }
    case Type::STRING:
      return Json(std::string(e.get_string().value_unsafe()));
    case Type::INT64: {
      // nlohmann keeps integers without a sign as unsigned.
      const int64_t v = e.get_int64().value_unsafe();
      if (v >= 0) return Json(static_cast<uint64_t>(v));
      return Json(v);
    }
    case Type::UINT64:
      return Json(e.get_uint64().value_unsafe());
    case Type::DOUBLE:
      return Json(e.get_double().value_unsafe());
    case Type::BOOL:
      return Json(e.get_bool().value_unsafe());
    case Type::NULL_VALUE:
      return Json(nullptr);
  }
  return Json(nullptr);
}

}  // namespace

Json ReadJSON(std::string_view text) {
  if (text.size() <= kFastLimit) {
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
      return convert(root);
    }
  }
  // Whatever the fast parser refuses (numbers beyond 64 bits among them) is
  // judged by nlohmann's, so that both ways accept the same messages.
  return Json::parse(text.begin(), text.end(), nullptr,
                     /*allow_exceptions=*/false);
}

}  // namespace brpclient
