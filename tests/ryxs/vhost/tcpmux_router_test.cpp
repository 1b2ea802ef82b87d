/*
 * Drives a TcpMuxRouter over loopback connections: a user sends a CONNECT request, and the test
 * checks which backend the bytes behind it reach, or which answer the router gives itself. The
 * fixture registers an echo proxy, a wildcard-domain proxy and a password-protected one, and
 * single tests add more. A backend's own report of its name and the request it saw proves the
 * route, while the fixture's record of opened connections shows that refused requests opened none.
 */
#include "ryxs/vhost/tcpmux_router.h"

#include <gtest/gtest.h>

#include "net/proxy/base64.h"
#include "ryxs/vhost/responses.h"
#include "support/vhost_fixture.h"

namespace brindlow::ryxs::vhost::test {
namespace {

// `extra` must be whole header lines, each ending in CRLF, because the last CRLF added here is the
// blank line that closes the header block.
std::string Connect(const std::string& target, const std::string& extra = "") {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + extra + "\r\n";
}

std::string ProxyAuth(const std::string& user_pass) {
  return "Proxy-Authorization: Basic " + net::proxy::EncodeBase64(user_pass) + "\r\n";
}

class TcpMuxRouterTest : public VhostFixture {
 protected:
  void SetUp() override {
    StartRouter<TcpMuxRouter>();
    AddBackend("db", Backend::kEcho);
    AddBackend("web", Backend::kHttp);
    AddBackend("guarded", Backend::kHttp);
    Register({.proxy_name = "db", .domains = {"db.example.com"}});
    Register({.proxy_name = "web", .domains = {"*.web.example.com"}});
    Register({.proxy_name = "guarded", .domains = {"guarded.example.com"}, .http_user = "alice", .http_password = "pw"});
  }
};

TEST_F(TcpMuxRouterTest, ConnectJoinsTheProxyAndKeepsEarlyBytes) {
  // Bytes sent right behind the request (same segment) belong to the tunnel.
  UserConn user(RouterPort());
  // The upper-case host and the port are absent from the registered "db.example.com", so the match
  // has to ignore both.
  user.Send(Connect("DB.example.com:5432") + "early bytes");
  EXPECT_EQ(user.ReadUntil("early bytes"), "HTTP/1.1 200 OK\r\n\r\nearly bytes");
  user.Send("later bytes");
  EXPECT_EQ(user.ReadUntil("later bytes"), "later bytes");
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_EQ(Opened()[0].proxy_name, "db");
}

TEST_F(TcpMuxRouterTest, CurlTunnelsThroughConnect) {
  // -p makes curl send CONNECT even for a plain http URL. Without it curl would send a GET with
  // the absolute URL, which OwnAnswers shows being answered with 405.
  const std::string out = Curl("-p -x http://127.0.0.1:" + std::to_string(RouterPort()) +
                               " http://app.web.example.com:8080/through-tunnel");
  EXPECT_TRUE(ReportHas(out, "backend=web")) << out;
  EXPECT_TRUE(ReportHas(out, "GET /through-tunnel")) << out;
}

TEST_F(TcpMuxRouterTest, ProxyCredentials) {
  struct Case {
    std::string auth;
    std::string want;
  };
  const Case cases[] = {
      {"", "HTTP/1.1 407 "},
      {ProxyAuth("alice:wrong"), "HTTP/1.1 407 "},
      {"Authorization: Basic " + net::proxy::EncodeBase64("alice:pw") + "\r\n", "HTTP/1.1 407 "},  // wrong header
      {ProxyAuth("alice:pw"), "HTTP/1.1 200 OK\r\n\r\n"},
  };
  for (const auto& c : cases) {
    UserConn user(RouterPort());
    // The inner request goes out without waiting for the answer, so the refused cases also show
    // that it is neither answered nor passed on.
    user.Send(Connect("guarded.example.com:22", c.auth) + "GET /in-tunnel HTTP/1.1\r\nHost: g\r\n\r\n");
    const std::string head = user.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.substr(0, c.want.size()), c.want) << c.auth;
    if (c.want.starts_with("HTTP/1.1 407")) {
      EXPECT_NE(head.find("Proxy-Authenticate: Basic realm=\"Restricted\""), std::string::npos) << head;
      // The connection ends right after the 407 body; a second answer, to the inner GET, would
      // show up here as extra text.
      EXPECT_EQ(user.ReadToEnd(), kProxyAuthRequiredText);
    } else {
      EXPECT_TRUE(ReportHas(user.ReadUntil("body_size=0\n"), "GET /in-tunnel"));
    }
  }
  // Three of the four cases are refused, so exactly one connection was opened.
  EXPECT_EQ(OpenedCount("guarded"), 1);
  // curl with proxy credentials.
  const std::string out = Curl("-p -x http://127.0.0.1:" + std::to_string(RouterPort()) +
                               " -U alice:pw --data-binary hello http://guarded.example.com:22/post");
  EXPECT_TRUE(ReportHas(out, "POST /post")) << out;
  EXPECT_TRUE(ReportHas(out, "body_size=5")) << out;
}

TEST_F(TcpMuxRouterTest, RoutesByProxyUser) {
  AddBackend("alice-db", Backend::kHttp);
  // Shares its domain with the "db" proxy; only the proxy user tells the two routes apart.
  Register({.proxy_name = "alice-db", .domains = {"db.example.com"}, .http_user = "alice", .http_password = "pw",
            .route_by_http_user = "alice"});
  UserConn alice(RouterPort());
  alice.Send(Connect("db.example.com:1", ProxyAuth("alice:pw")) + "GET /mine HTTP/1.1\r\nHost: db\r\n\r\n");
  EXPECT_TRUE(ReportHas(alice.ReadUntil("body_size=0\n"), "backend=alice-db"));
  UserConn other(RouterPort());
  other.Send(Connect("db.example.com:1") + "echo me");
  EXPECT_EQ(other.ReadUntil("echo me"), "HTTP/1.1 200 OK\r\n\r\necho me");  // the open route
}

TEST_F(TcpMuxRouterTest, OwnAnswers) {
  // Registered but given no backend, so the route is found and opening it fails: 502 instead of
  // 404.
  Register({.proxy_name = "offline", .domains = {"offline.example.com"}});
  struct Case {
    std::string request;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {Connect("nobody.example.com:80"), 404, kNotFoundText},
      {Connect("offline.example.com:80"), 502, kBadGatewayText},
      {"GET http://db.example.com/ HTTP/1.1\r\nHost: db.example.com\r\n\r\n", 405, kMethodNotAllowedText},
      {"CONNECT\r\n\r\n", 400, kBadRequestText},
  };
  for (const auto& c : cases) {
    auto responses = SplitResponses(Exchange(c.request));
    ASSERT_EQ(responses.size(), 1u) << c.request;
    EXPECT_EQ(responses[0].status, c.status) << c.request;
    EXPECT_EQ(responses[0].body, c.body);
  }
  // The GET names the db host, yet it is refused for its method before a connection to db is
  // opened.
  EXPECT_EQ(OpenedCount("db"), 0);
}

}  // namespace
}  // namespace brindlow::ryxs::vhost::test
