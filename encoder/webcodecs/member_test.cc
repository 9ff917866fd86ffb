#include "encoder/webcodecs/member.h"

#include <gtest/gtest.h>

namespace encoder::webcodecs {
namespace {

// A browser is named by its scheme, host and port: a user, a token in the
// query or a session in the path never reach the log.
TEST(ShownAddressTest, KeepsSchemeHostAndPortAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/abc", "ws://127.0.0.1:9222"},
      {"wss://pool.example:3000?token=s3cret", "wss://pool.example:3000"},
      {"wss://user:pw@pool.example/chromium?token=s3cret",
       "wss://pool.example"},
      {"ws://grid:4444/session/1234/se/cdp", "ws://grid:4444"},
      {"ws://[::1]:9222#x", "ws://[::1]:9222"},
      {"not-a-url", "an address that is not a URL"},
  };
  for (const auto& [addr, want] : cases) {
    EXPECT_EQ(ShownAddress(addr), want) << addr;
  }
}

}  // namespace
}  // namespace encoder::webcodecs
