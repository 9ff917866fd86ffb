#include "encoder/webcodecs/member.h"

#include <gtest/gtest.h>

#include <chrono>

#include "encoder/webcodecs/page_session.h"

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

// A slot asks one more frame ahead for each 5 ms of round trip, within
// its bounds.
TEST(RequestsAheadTest, GrowsWithTheRoundTripWithinItsBounds) {
  using std::chrono::microseconds;
  struct Case {
    int64_t base, most;
    microseconds trip;
    int64_t want;
  };
  for (const Case& c : {
           Case{3, 32, microseconds(150), 3},  // a pipe
           Case{3, 32, microseconds(4999), 3},
           Case{3, 32, microseconds(40'000), 11},
           Case{3, 32, microseconds(100'000), 23},
           Case{3, 32, microseconds(2'000'000), 32},
           Case{3, 8, microseconds(100'000), 8},  // the budget's bound
           Case{3, 1, microseconds(100'000), 3},  // never below the base
       }) {
    EXPECT_EQ(RequestsAhead(c.base, c.most, c.trip), c.want)
        << c.trip.count() << " us";
  }
}

}  // namespace
}  // namespace encoder::webcodecs
