#include "net/proxy/proxy_url.h"

#include <gtest/gtest.h>

namespace brindlow::net::proxy {
namespace {

TEST(ProxyUrl, Parses) {
  struct Case {
    const char* url;
    const char* type;
    const char* address;
    std::optional<ProxyAuth> auth;
  };
  const Case cases[] = {
      {"", "", "", std::nullopt},
      {"http://127.0.0.1:3128", "http", "127.0.0.1:3128", std::nullopt},
      {"HTTP://proxy.example:8080/", "http", "proxy.example:8080", std::nullopt},
      {"socks5://u:p@[::1]:1080", "socks5", "[::1]:1080", ProxyAuth{"u", "p"}},
      {"ntlm://CORP%5Calice:p%40ss%3Aw%25rd@10.0.0.1:3128", "ntlm", "10.0.0.1:3128", ProxyAuth{"CORP\\alice", "p@ss:w%rd"}},
      {"http://user@host:1", "http", "host:1", ProxyAuth{"user", ""}},
      {"http://:@host:1", "http", "host:1", ProxyAuth{"", ""}},
      {"ftp://host:21", "ftp", "host:21", std::nullopt},  // refused later, by type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ParseProxyUrl(c.url);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->address, c.address);
    EXPECT_EQ(r->auth, c.auth);
    EXPECT_EQ(r->empty(), std::string(c.url).empty());
  }
}

TEST(ProxyUrl, ErrorsDoNotRepeatThePassword) {
  for (const char* url : {"http://user:hunter2@host:bad port", "http://user:hunter2@[::1:80", "%zz://user:hunter2@x"}) {
    SCOPED_TRACE(url);
    auto r = ParseProxyUrl(url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace brindlow::net::proxy
