/*
 * Checks Basic credentials in two steps: splitting a header value into user and password, then
 * matching a header against an expected pair. The headers are encoded on the spot from plain text,
 * so each case shows the credentials it carries.
 */
#include "ryxs/vhost/basic_auth.h"

#include <gtest/gtest.h>

#include "net/proxy/base64.h"

namespace brindlow::ryxs::vhost {
namespace {

std::string Basic(std::string_view user_pass) { return "Basic " + net::proxy::EncodeBase64(user_pass); }

TEST(BasicAuthTest, Parse) {
  auto c = ParseBasicAuth(Basic("alice:s3cr:et"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "alice");
  EXPECT_EQ(c->password, "s3cr:et");  // only the first colon separates
  // The scheme word is matched without regard to letter case.
  EXPECT_TRUE(ParseBasicAuth("bAsIc " + net::proxy::EncodeBase64("u:p")));
  const std::vector<std::string> bad_values = {"", "Basic", "Basic !!!!", "Bearer " + net::proxy::EncodeBase64("u:p"),
                                              Basic("no-colon")};
  for (const auto& bad : bad_values) {
    EXPECT_FALSE(ParseBasicAuth(bad)) << bad;
  }
}

TEST(BasicAuthTest, CheckNeedsBothHalves) {
  struct Case {
    std::string header;
    bool want;
  };
  // "pw2" and "p" sit either side of "pw", so a comparison that stopped at the shorter length
  // would let one through.
  const Case cases[] = {
      {Basic("alice:pw"), true},  {Basic("alice:pw2"), false}, {Basic("alice:p"), false},
      {Basic("bob:pw"), false},   {Basic("alice:"), false},    {Basic(":pw"), false},
      {"", false},                {"Basic", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckBasicAuth(c.header, "alice", "pw"), c.want) << c.header;
  // A route with a user and no password accepts that user with an empty password only.
  EXPECT_TRUE(CheckBasicAuth(Basic("alice:"), "alice", ""));
}

}  // namespace
}  // namespace brindlow::ryxs::vhost
