#include "encoder/recorder/receiver.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/task/defer.h"
#include "encoder/page/base64.h"

namespace encoder {
namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The page sends one shape only, {"data":"<base64>","done":<bool>}; taking
// it apart directly spares a second JSON parse of the video data. Anything
// else, escapes and bytes outside printable ASCII included, is left to the
// full parse, so both ways give the same answer.
bool decodePageShape(std::string_view payload, webmMessage& msg) {
  constexpr std::string_view kHead = R"({"data":")";
  constexpr std::string_view kFalse = R"(","done":false})";
  constexpr std::string_view kTrue = R"(","done":true})";
  if (payload.substr(0, kHead.size()) != kHead) return false;
  const size_t end = payload.find('"', kHead.size());
  if (end == std::string_view::npos) return false;
  const std::string_view tail = payload.substr(end);
  if (tail != kFalse && tail != kTrue) return false;
  const std::string_view data =
      payload.substr(kHead.size(), end - kHead.size());
  for (char c : data) {
    if (c == '\\' || c < 0x20 || c > 0x7e) return false;
  }
  msg.Data.assign(data);
  msg.Done = tail == kTrue;
  return true;
}

}  // namespace

bool decodeWebMMessage(std::string_view payload, webmMessage& msg) {
  if (decodePageShape(payload, msg)) return true;
  // Members in their order of appearance, so that a later duplicate wins.
  const auto doc = nlohmann::ordered_json::parse(payload, nullptr,
                                                 /*allow_exceptions=*/false);
  if (doc.is_discarded()) return false;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    if (equalFoldASCII(key, "data")) {
      if (!value.is_string()) return false;
      msg.Data = value.get_ref<const std::string&>();
    } else if (equalFoldASCII(key, "done")) {
      if (!value.is_boolean()) return false;
      msg.Done = value.get<bool>();
    }
  }
  return true;
}

void decodeChunks(base::WaitGroup wg, OutputSpool& out,
                  base::Signal final_chunk, base::Queue<std::string> payloads,
                  base::Signal stop, base::Signal saw_done) {
  base::Defer done([&] {
    final_chunk.Close();
    out.Close();
    wg.Done();
  });
  for (;;) {
    if (stop.Closed()) return;
    std::optional<std::string> payload = payloads.Take(stop);
    if (!payload) return;
    webmMessage msg;
    if (!decodeWebMMessage(*payload, msg)) return;
    if (!msg.Data.empty()) {
      Chunk chunk;
      if (!Base64Decode(msg.Data, chunk)) return;
      out.Put(std::move(chunk));
    }
    if (msg.Done) {
      saw_done.Close();
      return;
    }
  }
}

}  // namespace encoder
