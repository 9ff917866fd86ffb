/*
 * Parses one JSON text from the page into a PageMessage. The kind follows from which key is
 * present, tested in a fixed order, and an object with none of the known keys is read as the start
 * message. Each kind fills just its own fields, so the others keep what the caller's msg held
 * before. After a false return msg may be partly filled and its kind already set.
 */
#include "encoder/webcodecs/messages.h"

#include <nlohmann/json.hpp>

#include "encoder/page/base64.h"

namespace encoder::webcodecs {
namespace {

using Json = nlohmann::json;

// Converts nothing: a missing key, 1.5 or "3" returns false and leaves out as it was.
bool Int(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Leaves out untouched on failure too, so a colour name that is missing stays empty.
bool Text(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

bool decodePageMessage(std::string_view payload, PageMessage& msg) {
  const Json j = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse gives a discarded value, which is no object, so broken JSON fails
  // here together with arrays and null.
  if (!j.is_object()) return false;
  using Kind = PageMessage::Kind;
  if (j.contains("data")) {
    msg.kind = Kind::kChunk;
    const auto data = j.find("data");
    auto k = j.find("k");
    // k is compared with end() before it is dereferenced; the order of these tests matters.
    if (!Int(j, "t", msg.timestamp_us) || !data->is_string() || k == j.end() ||
        !k->is_boolean()) {
      return false;
    }
    msg.key = k->get<bool>();
    if (!Int(j, "s", msg.segment) || msg.segment < 0) return false;
    // The caller may reuse msg, so a colour or alpha of an earlier chunk has to be cleared even
    // when this one has none.
    msg.colour.reset();
    if (auto cs = j.find("cs"); cs != j.end()) {
      if (!cs->is_object()) return false;
      PageColour c;
      (void)Text(*cs, "primaries", c.primaries);
      (void)Text(*cs, "transfer", c.transfer);
      (void)Text(*cs, "matrix", c.matrix);
      // A fullRange of another type is ignored and stays unset, whereas a "cs" that is not an
      // object fails the message.
      if (auto f = cs->find("fullRange"); f != cs->end() && f->is_boolean()) {
        c.full_range = f->get<bool>();
      }
      msg.colour = std::move(c);
    }
    msg.alpha.reset();
    if (auto a = j.find("a"); a != j.end()) {
      if (!a->is_string()) return false;
      msg.alpha.emplace();
      // Decoded from the parsed text in place: a chunk is not copied first.
      if (!Base64Decode(a->get_ref<const std::string&>(), *msg.alpha)) {
        return false;
      }
    }
    msg.data.clear();
    return Base64Decode(data->get_ref<const std::string&>(), msg.data);
  }
  if (j.contains("audio")) {
    msg.kind = Kind::kAudioChunk;
    const auto data = j.find("audio");
    msg.data.clear();
    // The string test comes first because get_ref throws on a value of another type.
    return data->is_string() && Int(j, "at", msg.timestamp_us) &&
           Int(j, "ad", msg.duration_us) && msg.timestamp_us >= 0 &&
           msg.duration_us >= 0 &&
           Base64Decode(data->get_ref<const std::string&>(), msg.data);
  }
  if (j.contains("audioHead")) {
    msg.kind = Kind::kAudioHead;
    const auto data = j.find("audioHead");
    msg.data.clear();
    return data->is_string() &&
           Base64Decode(data->get_ref<const std::string&>(), msg.data);
  }
  if (j.contains("audioEnd")) {
    msg.kind = Kind::kAudioEnd;
    return Int(j, "audioEnd", msg.timestamp_us) && msg.timestamp_us >= 0;
  }
  if (j.contains("audioError")) {
    msg.kind = Kind::kAudioError;
    return Text(j, "audioError", msg.text);
  }
  if (j.contains("segEnd")) {
    msg.kind = Kind::kSegmentEnd;
    // The key's own value is the segment number. A count of 0 frames is valid, for a segment that
    // ends without any.
    return Int(j, "segEnd", msg.segment) && Int(j, "frames", msg.frames) &&
           msg.segment >= 0 && msg.frames >= 0;
  }
  if (j.contains("back")) {
    msg.kind = Kind::kBack;
    return Int(j, "back", msg.segment) && msg.segment >= 0;
  }
  if (j.contains("done")) {
    msg.kind = Kind::kDone;
    // The value of "done" is not looked at; its presence picks the kind and both counts are
    // required.
    return Int(j, "accepted", msg.accepted) && Int(j, "skipped", msg.skipped);
  }
  if (j.contains("skip")) {
    msg.kind = Kind::kSkip;
    // The segment came later than the index; a pool needs it to count the
    // skip once, with the segment's encoding that is written.
    if (j.contains("s") && !Int(j, "s", msg.segment)) return false;
    // Without an "s" the segment keeps its earlier value, 0 in a fresh message.
    return Int(j, "skip", msg.index) && Text(j, "why", msg.text);
  }
  if (j.contains("error")) {
    msg.kind = Kind::kError;
    return Text(j, "error", msg.text);
  }
  // The fallback for every object not matched above: {} ends here and fails for want of a width.
  msg.kind = Kind::kStart;
  return Int(j, "width", msg.width) && Int(j, "height", msg.height) &&
         msg.width > 0 && msg.height > 0;
}

}  // namespace encoder::webcodecs
