#include "sub/fetched_web_server.h"

#include <gtest/gtest.h>

namespace brindlow::sub {
namespace {

TEST(FetchedWebServer, ListensOnlyOnLoopbackUnlessTheUserAllows) {
  struct Case {
    std::string addr;
    int port;
    bool allow_any;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", 7400, false, "127.0.0.1"},
      {"192.168.1.20", 7400, false, "127.0.0.1"},
      {"::", 7400, false, "127.0.0.1"},
      {"admin.example.com", 7400, false, "127.0.0.1"},
      {"127.0.0.1", 7400, false, "127.0.0.1"},
      {"127.1.2.3", 7400, false, "127.1.2.3"},
      {"::1", 7400, false, "::1"},
      {"localhost", 7400, false, "localhost"},
      {"", 7400, false, ""},                    // the default, 127.0.0.1
      {"0.0.0.0", 0, false, "0.0.0.0"},         // no admin server at all
      {"0.0.0.0", 7400, true, "0.0.0.0"},       // the user allowed it
  };
  for (const auto& c : cases) {
    config::v1::WebServerConfig web;
    web.Addr = c.addr;
    web.Port = c.port;
    RestrictFetchedWebServer(web, c.allow_any);
    EXPECT_EQ(web.Addr, c.want) << c.addr << " port " << c.port << (c.allow_any ? " allowed" : "");
  }
}

}  // namespace
}  // namespace brindlow::sub
