// Reading the peer's messages: the same JSON values nlohmann's parser gives,
// found several times faster, since a page's chunk event carries hundreds of
// kilobytes of text in one string.
#ifndef BRP_CLIENT_JSON_READ_H_
#define BRP_CLIENT_JSON_READ_H_

#include <string_view>

#include <nlohmann/json.hpp>

namespace brpclient {

// Parses one message. Invalid JSON gives a discarded value, as
// nlohmann::json::parse does without exceptions. Each calling thread keeps
// buffers of its own.
nlohmann::json ReadJSON(std::string_view text);

}  // namespace brpclient

#endif  // BRP_CLIENT_JSON_READ_H_
