/*
 * Turns the tab's binding events into WebM bytes through two tasks. readBindingEvents keeps the
 * payloads of one binding and queues them; decodeChunks parses each payload, decodes its base64
 * and queues the bytes. Each task closes its output queue however it ends, which tells the next
 * stage that nothing more will come. Both watch the stop signal while they wait.
 */
#include "encoder/receiver.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/task/defer.h"
#include "encoder/base64.h"

namespace encoder {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool decodeWebMMessage(std::string_view payload, webmMessage& msg) {
  // Members in their order of appearance, so that a later duplicate wins.
  const auto doc = nlohmann::ordered_json::parse(payload, nullptr,
                                                 /*allow_exceptions=*/false);
  if (doc.is_discarded()) return false;
  // A bare null is accepted as a message with no data that is not done, just as null members are
  // skipped below.
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    if (EqualFoldASCII(key, "data")) {
      if (!value.is_string()) return false;
      msg.Data = value.get_ref<const std::string&>();
    } else if (EqualFoldASCII(key, "done")) {
      if (!value.is_boolean()) return false;
      msg.Done = value.get<bool>();
    }
  }
  return true;
}

void readBindingEvents(base::WaitGroup wg, base::Queue<std::string> payloads,
                       brpclient::BindingCalledClient& sub,
                       std::string binding_name, base::Signal stop) {
  base::Defer done([&] {
    payloads.Close();
    wg.Done();
  });
  for (;;) {
    if (!sub.WaitReady(stop)) return;
    auto ev = sub.Recv();
    if (!ev.ok()) return;
    if (ev->name != binding_name) continue;
    // Gives way to stop: once the decoder has ended nothing takes from the
    // queue, and the teardown waits for this task.
    if (!payloads.Put(std::move(ev->payload), stop)) return;
  }
}

void decodeChunks(base::WaitGroup wg, base::Queue<Chunk> chunks,
                  base::Signal final_chunk, base::Queue<std::string> payloads,
                  base::Signal stop, base::Signal saw_done) {
  // The final-chunk signal closes on failure too, so whoever waits for it is released at once when
  // a payload cannot be decoded.
  base::Defer done([&] {
    final_chunk.Close();
    chunks.Close();
    wg.Done();
  });
  for (;;) {
    if (stop.Closed()) return;
    std::optional<std::string> payload = payloads.Take(stop);
    if (!payload) return;
    webmMessage msg;
    if (!decodeWebMMessage(*payload, msg)) return;
    // Data goes out before the done flag is looked at, since the last message may carry both.
    // Empty data queues nothing.
    if (!msg.Data.empty()) {
      Chunk chunk;
      if (!Base64Decode(msg.Data, chunk)) return;
      if (!chunks.Put(std::move(chunk), stop)) return;
    }
    if (msg.Done) {
      // Closed only here, which tells a stream that reached its end from one that was cut short.
      saw_done.Close();
      return;
    }
  }
}

}  // namespace encoder

