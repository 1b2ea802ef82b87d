#include "net/canonical_host.h"

#include <gtest/gtest.h>

namespace brindlow::net {
namespace {

struct HostCase {
  const char* in;
  const char* want;  // nullptr: an error is expected
  const char* error = "";
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class CanonicalHostTest : public testing::TestWithParam<HostCase> {};

TEST_P(CanonicalHostTest, Normalises) {
  const auto& c = GetParam();
  auto got = CanonicalHost(c.in);
  if (c.want == nullptr) {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().text(), c.error);
  } else {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalHostTest,
    testing::Values(HostCase{"Example.COM", "example.com"}, HostCase{"example.com:8080", "example.com"},
                    HostCase{"Example.com.", "example.com"}, HostCase{"example.com.:80", "example.com"},
                    HostCase{"example.com..", "example.com."},  // only one trailing dot goes
                    HostCase{"[::1]:443", "::1"}, HostCase{"[FE80::1]:80", "fe80::1"},
                    HostCase{"::1", "::1"},               // several colons, no brackets: left alone
                    HostCase{"example.com:", "example.com"},  // an empty port is still a port
                    HostCase{"[::1]", "[::1]"},           // brackets without a port are not split
                    HostCase{"a[b:80", nullptr, "address a[b:80: unexpected '[' in address"},
                    HostCase{"[::1]x]:80", nullptr, "address [::1]x]:80: missing port in address"},
                    HostCase{"", ""}));

}  // namespace
}  // namespace brindlow::net
