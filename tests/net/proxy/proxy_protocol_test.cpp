#include "net/proxy/proxy_protocol.h"

#include <gtest/gtest.h>

namespace brindlow::net {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

const std::string kSig = Bytes({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a});

TEST(ProxyProtocolHeader, Version1Text) {
  struct Case {
    Addr src, dst;
    const char* want;
  };
  const Case cases[] = {
      {{"tcp", "1.2.3.4:5678"}, {"tcp", "127.0.0.1:80"}, "PROXY TCP4 1.2.3.4 127.0.0.1 5678 80\r\n"},
      {{"tcp", "[2001:db8::1]:1"}, {"tcp", "[::1]:65535"}, "PROXY TCP6 2001:db8::1 ::1 1 65535\r\n"},
      {{"tcp", "[::ffff:10.0.0.1]:9"}, {"tcp", "10.0.0.2:10"}, "PROXY TCP4 10.0.0.1 10.0.0.2 9 10\r\n"},
      {{"tcp", "10.0.0.1:9"}, {"tcp", "[::1]:10"}, "PROXY TCP6 ::ffff:10.0.0.1 ::1 9 10\r\n"},
      {{"udp", "1.2.3.4:5678"}, {"udp", "127.0.0.1:53"}, "PROXY UNKNOWN\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src.address + " -> " + c.dst.address);
    auto h = BuildProxyProtocolHeader(c.src, c.dst, "v1");
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(*h, c.want);
  }
}

TEST(ProxyProtocolHeader, Version2Binary) {
  struct Case {
    const char* version;
    Addr src, dst;
    std::string want;
  };
  const Case cases[] = {
      {"v2", {"tcp", "1.2.3.4:5678"}, {"tcp", "127.0.0.1:80"},
       kSig + Bytes({0x21, 0x11, 0, 12, 1, 2, 3, 4, 127, 0, 0, 1, 0x16, 0x2e, 0, 80})},
      {"v2", {"udp", "1.2.3.4:5678"}, {"udp", "127.0.0.1:53"},
       kSig + Bytes({0x21, 0x12, 0, 12, 1, 2, 3, 4, 127, 0, 0, 1, 0x16, 0x2e, 0, 53})},
      // Any value but "v1" means version 2.
      {"V1", {"tcp", "[::1]:1"}, {"tcp", "[2001:db8::2]:2"},
       kSig + Bytes({0x21, 0x21, 0, 36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                     0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 2})},
      {"", {"udp", "[::1]:1"}, {"udp", "10.0.0.1:2"},
       kSig + Bytes({0x21, 0x22, 0, 36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 1, 0, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.src.network + " " + c.src.address);
    auto h = BuildProxyProtocolHeader(c.src, c.dst, c.version);
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(*h, c.want);
  }
}

TEST(ProxyProtocolHeader, UnusableAddressesFail) {
  struct Case {
    const char* name;
    Addr src, dst;
  };
  const Case cases[] = {
      {"host name", {"tcp", "example.org:1"}, {"tcp", "127.0.0.1:2"}},
      {"no port", {"tcp", "1.2.3.4"}, {"tcp", "127.0.0.1:2"}},
      {"mixed networks", {"tcp", "1.2.3.4:1"}, {"udp", "127.0.0.1:2"}},
      {"not an IP network", {"pipe", "a:1"}, {"pipe", "b:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* version : {"v1", "v2"}) {
      auto h = BuildProxyProtocolHeader(c.src, c.dst, version);
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().text().rfind("failed to write proxy protocol header: ", 0), 0u) << h.error().text();
    }
  }
}

}  // namespace
}  // namespace brindlow::net
