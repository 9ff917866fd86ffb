#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

#include <gtest/gtest.h>

#include "language_server/browser/browserabstractions/brp_client/testing/standin.h"

namespace brpclient {
namespace {

using testing::Reply;
using testing::StandIn;
using namespace std::chrono_literals;

TEST(StandInTest, CreateHiddenTarget) {
  StandIn s;
  auto h = NewHolder(Context::Background(), s.Address());
  ASSERT_TRUE(h.ok()) << h.error().text();
  auto r = (*h)->CreateHiddenTarget(Context::Background(), "about:blank");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->targetId, "standin-target-1");
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].text,
            R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank","background":true,"hidden":true}})");
  EXPECT_FALSE((*h)->Close());
}

}  // namespace
}  // namespace brpclient
