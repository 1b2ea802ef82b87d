#include "net/proxy/socks5.h"

#include <gtest/gtest.h>

namespace brindlow::net::proxy {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

TEST(Socks5, GreetingOffersUserPassOnlyWithCredentials) {
  EXPECT_EQ(Socks5Greeting(false), Bytes({5, 1, 0}));
  EXPECT_EQ(Socks5Greeting(true), Bytes({5, 2, 0, 2}));
}

TEST(Socks5, MethodReply) {
  struct Case {
    std::string reply;
    bool with_credentials;
    int want;  // -1: error
  };
  const Case cases[] = {
      {Bytes({5, 0}), false, 0},
      {Bytes({5, 0}), true, 0},
      {Bytes({5, 2}), true, 2},
      {Bytes({5, 2}), false, -1},  // user/password was not offered
      {Bytes({5, 0xff}), true, -1},
      {Bytes({5, 1}), true, -1},  // GSSAPI was never offered
      {Bytes({4, 0}), false, -1},
      {Bytes({5}), false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply) + (c.with_credentials ? " with credentials" : ""));
    auto r = ParseSocks5MethodReply(c.reply, c.with_credentials);
    if (c.want < 0) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(ParseSocks5MethodReply(Bytes({5, 0xff}), true).error().text(),
            "socks5: no acceptable authentication methods");
}

TEST(Socks5, UserPassRequestAndReply) {
  auto req = Socks5UserPassRequest("alice", "s3cret");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(*req, Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret");
  EXPECT_TRUE(Socks5UserPassRequest(std::string(255, 'u'), std::string(255, 'p')).ok());
  EXPECT_FALSE(Socks5UserPassRequest(std::string(256, 'u'), "p").ok());
  EXPECT_FALSE(Socks5UserPassRequest("u", std::string(256, 'p')).ok());
  EXPECT_FALSE(Socks5UserPassRequest("", "p").ok());

  EXPECT_FALSE(ParseSocks5UserPassReply(Bytes({1, 0})));
  EXPECT_EQ(ParseSocks5UserPassReply(Bytes({1, 1})).text(), "socks5: user name/password authentication failed");
  EXPECT_TRUE(ParseSocks5UserPassReply(Bytes({5, 0})));
}

TEST(Socks5, ConnectRequestAddressTypes) {
  struct Case {
    const char* host;
    std::uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", 7000, Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1b, 0x58})},
      {"::1", 443, Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb})},
      {"example.org", 80, Bytes({5, 1, 0, 3, 11}) + "example.org" + Bytes({0, 80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = Socks5ConnectRequest(c.host, c.port);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_FALSE(Socks5ConnectRequest(std::string(256, 'h'), 1).ok());
  EXPECT_FALSE(Socks5ConnectRequest("", 1).ok());
}

TEST(Socks5, ReplySizeAndParse) {
  struct Case {
    const char* name;
    std::string reply;
    const char* host;  // nullptr: error
    std::uint16_t port;
  };
  const Case cases[] = {
      {"ipv4", Bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x1f, 0x90}), "10.1.2.3", 8080},
      {"ipv6", Bytes({5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 1}), "2001:db8::9", 1},
      {"domain", Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({1, 0}), "host", 256},
      {"empty domain", Bytes({5, 0, 0, 3, 0, 0, 7}), "", 7},
      {"bad version", Bytes({4, 0, 0, 1, 1, 1, 1, 1, 0, 1}), nullptr, 0},
      {"unknown address type", Bytes({5, 0, 0, 9, 0, 0, 0}), nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = Socks5ReplySize(c.reply.substr(0, socks5::kReplyPrefixSize));
    auto parsed = ParseSocks5Reply(c.reply);
    if (c.host == nullptr) {
      EXPECT_FALSE(size.ok());
      EXPECT_FALSE(parsed.ok());
      continue;
    }
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_EQ(*size, c.reply.size());
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->bound_host, c.host);
    EXPECT_EQ(parsed->bound_port, c.port);
  }
  // A reply cut short or with bytes to spare is not a reply.
  EXPECT_FALSE(ParseSocks5Reply(Bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x1f})).ok());
  EXPECT_FALSE(ParseSocks5Reply(Bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x1f, 0x90, 0})).ok());
  EXPECT_FALSE(Socks5ReplySize(Bytes({5, 0, 0, 1})).ok());
}

TEST(Socks5, RefusalNamesTheReplyCode) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {{1, "general SOCKS server failure"}, {2, "connection not allowed by ruleset"},
                        {5, "connection refused"},           {8, "address type not supported"},
                        {0x42, "unknown code 66"}};
  for (const auto& c : cases) {
    auto r = Socks5ReplySize(Bytes({5, c.code, 0, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("socks5: connect failed: ") + c.text);
  }
}

}  // namespace
}  // namespace brindlow::net::proxy
