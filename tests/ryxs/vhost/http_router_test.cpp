#include "ryxs/vhost/http_router.h"

#include <gtest/gtest.h>

#include "net/proxy/base64.h"
#include "ryxs/vhost/responses.h"
#include "support/vhost_fixture.h"

namespace brindlow::ryxs::vhost::test {
namespace {

std::string Get(const std::string& host, const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

std::string BasicHeader(const std::string& user_pass) {
  return "Authorization: Basic " + net::proxy::EncodeBase64(user_pass) + "\r\n";
}

class HttpRouterTest : public VhostFixture {
 protected:
  void SetUp() override {
    StartRouter<HttpRouter>();
    AddBackend("web", Backend::kHttp);
    AddBackend("api", Backend::kHttp);
    AddBackend("wild", Backend::kHttp);
    Register({.proxy_name = "web", .domains = {"www.example.com"}});
    Register({.proxy_name = "api", .domains = {"www.example.com"}, .locations = {"/api"}});
    Register({.proxy_name = "wild", .domains = {"*.apps.example.com"}});
  }
};

TEST_F(HttpRouterTest, RoutesEveryRequestOfAConnectionOnItsOwn) {
  const std::string got = Exchange(Get("www.example.com", "/") + Get("www.example.com", "/index.html") +
                                   Get("www.example.com", "/api/users?id=1") + Get("shop.apps.example.com", "/") +
                                   Get("WWW.Example.COM:80", "/again", "Connection: close\r\n"));
  auto responses = SplitResponses(got);
  ASSERT_EQ(responses.size(), 5u) << got;
  const char* want[][2] = {{"web", "GET /"},
                           {"web", "GET /index.html"},
                           {"api", "GET /api/users?id=1"},
                           {"wild", "GET /"},
                           {"web", "GET /again"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(responses[i].status, 200);
    EXPECT_TRUE(ReportHas(responses[i].body, std::string("backend=") + want[i][0])) << i << responses[i].body;
    EXPECT_TRUE(ReportHas(responses[i].body, want[i][1])) << i << responses[i].body;
  }
  // Consecutive requests of one route share a work connection; a new route needs its own.
  EXPECT_TRUE(ReportHas(responses[1].body, "conn_request=2"));
  EXPECT_TRUE(ReportHas(responses[4].body, "conn_request=1"));
  EXPECT_EQ(OpenedCount("web"), 2);
  EXPECT_EQ(OpenedCount("api"), 1);
  EXPECT_EQ(OpenedCount("wild"), 1);
}

TEST_F(HttpRouterTest, WorkConnectionNamesTheUserAndTheListener) {
  auto responses = SplitResponses(Exchange(Get("www.example.com", "/")));
  ASSERT_EQ(responses.size(), 1u);
  auto opened = Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].proxy_name, "web");
  EXPECT_EQ(opened[0].src.host, "127.0.0.1");
  EXPECT_NE(opened[0].src.port, 0);
  EXPECT_EQ(opened[0].dst, (Endpoint{"127.0.0.1", RouterPort()}));
}

TEST_F(HttpRouterTest, RewritesHostAndSetsHeadersOnEveryRequest) {
  Register({.proxy_name = "rewritten",
            .domains = {"rw.example.com"},
            .host_header_rewrite = "internal.local",
            .request_headers = {{"X-From", "vhost"}, {"X-Second", "two words"}}});
  AddBackend("rewritten", Backend::kHttp);
  auto responses = SplitResponses(
      Exchange(Get("rw.example.com", "/a", "X-From: client\r\n") + Get("rw.example.com", "/b", "X-From: client\r\n")));
  ASSERT_EQ(responses.size(), 2u);
  for (const auto& r : responses) {
    EXPECT_TRUE(ReportHas(r.body, "Host: internal.local")) << r.body;
    EXPECT_TRUE(ReportHas(r.body, "X-From: vhost")) << r.body;  // set, not added beside the user's
    EXPECT_FALSE(ReportHas(r.body, "X-From: client")) << r.body;
    EXPECT_TRUE(ReportHas(r.body, "X-Second: two words")) << r.body;
  }
  // Without a rewrite the user's Host goes through unchanged.
  auto plain = SplitResponses(Exchange(Get("www.example.com:8080", "/")));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(ReportHas(plain[0].body, "Host: www.example.com:8080")) << plain[0].body;
}

TEST_F(HttpRouterTest, BasicCredentials) {
  Register({.proxy_name = "private", .domains = {"private.example.com"}, .http_user = "alice", .http_password = "pw"});
  AddBackend("private", Backend::kHttp);
  struct Case {
    std::string auth;
    int want;
  };
  const Case cases[] = {
      {"", 401},
      {BasicHeader("alice:wrong"), 401},
      {BasicHeader("bob:pw"), 401},
      {"Authorization: Bearer abc\r\n", 401},
      {BasicHeader("alice:pw"), 200},
  };
  for (const auto& c : cases) {
    auto responses = SplitResponses(Exchange(Get("private.example.com", "/", c.auth)));
    ASSERT_EQ(responses.size(), 1u) << c.auth;
    EXPECT_EQ(responses[0].status, c.want) << c.auth;
    if (c.want == 401) {
      EXPECT_NE(responses[0].head.find("WWW-Authenticate: Basic realm=\"Restricted\""), std::string::npos);
      EXPECT_EQ(responses[0].body, kUnauthorizedText);
    }
  }
  EXPECT_EQ(OpenedCount("private"), 1);  // refused requests never reach the client
  // A real client sending its credentials.
  const std::string out =
      Curl("-u alice:pw -H 'Host: private.example.com' http://127.0.0.1:" + std::to_string(RouterPort()) + "/curl");
  EXPECT_TRUE(ReportHas(out, "backend=private")) << out;
  EXPECT_TRUE(ReportHas(out, "GET /curl")) << out;
}

TEST_F(HttpRouterTest, RoutesByBasicUser) {
  Register({.proxy_name = "alice-app", .domains = {"team.example.com"}, .http_user = "alice", .http_password = "a-pw",
            .route_by_http_user = "alice"});
  Register({.proxy_name = "team-app", .domains = {"team.example.com"}});
  AddBackend("alice-app", Backend::kHttp);
  AddBackend("team-app", Backend::kHttp);
  struct Case {
    std::string auth;
    int status;
    const char* backend;
  };
  const Case cases[] = {
      {BasicHeader("alice:a-pw"), 200, "alice-app"},
      {BasicHeader("alice:wrong"), 401, nullptr},  // alice's route, wrong password
      {BasicHeader("carol:x"), 200, "team-app"},
      {"", 200, "team-app"},
  };
  for (const auto& c : cases) {
    auto responses = SplitResponses(Exchange(Get("team.example.com", "/", c.auth)));
    ASSERT_EQ(responses.size(), 1u) << c.auth;
    EXPECT_EQ(responses[0].status, c.status) << c.auth;
    if (c.backend) {
      EXPECT_TRUE(ReportHas(responses[0].body, std::string("backend=") + c.backend)) << c.auth;
    }
  }
}

TEST_F(HttpRouterTest, OwnAnswersWhenNothingCanServe) {
  Register({.proxy_name = "offline", .domains = {"offline.example.com"}});  // no work connection
  AddBackend("mute", Backend::kHttp);
  Register({.proxy_name = "mute", .domains = {"mute.example.com"}});
  struct Case {
    std::string request;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {Get("nobody.example.net", "/"), 404, kNotFoundText},
      {"GET / HTTP/1.0\r\n\r\n", 404, kNotFoundText},  // no Host at all
      {Get("offline.example.com", "/"), 502, kBadGatewayText},
      {Get("mute.example.com", "/close-without-answer"), 502, kBadGatewayText},
      {"NOT HTTP\r\n\r\n", 400, kBadRequestText},
      {Get("www.example.com", "/", "X-Big: " + std::string(70 * 1024, 'x') + "\r\n"), 431, kHeadTooLargeText},
  };
  for (const auto& c : cases) {
    auto responses = SplitResponses(Exchange(c.request));
    ASSERT_EQ(responses.size(), 1u) << c.request.substr(0, 60);
    EXPECT_EQ(responses[0].status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(responses[0].body, c.body);
    EXPECT_NE(responses[0].head.find("Connection: close"), std::string::npos);
  }
}

TEST_F(HttpRouterTest, StaleWorkConnectionIsReplacedForARequestWithoutBody) {
  AddBackend("closing", Backend::kHttpClosingAfterAnswer);
  Register({.proxy_name = "closing", .domains = {"closing.example.com"}});
  UserConn user(RouterPort());
  user.Send(Get("closing.example.com", "/first"));
  EXPECT_TRUE(ReportHas(user.ReadUntil("body_size=0\n"), "GET /first"));
  // The work connection kept for this user is closed by now (or soon): a GET is sent
  // again over a fresh one; a request with a body is not, it gets 502.
  user.Send(Get("closing.example.com", "/second"));
  EXPECT_TRUE(ReportHas(user.ReadUntil("body_size=0\n"), "GET /second"));
  EXPECT_EQ(OpenedCount("closing"), 2);
  user.Send("POST /third HTTP/1.1\r\nHost: closing.example.com\r\nContent-Length: 3\r\n\r\nabc");
  auto responses = SplitResponses(user.ReadToEnd());
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 502);
  EXPECT_EQ(OpenedCount("closing"), 2);
}

TEST_F(HttpRouterTest, RequestBodiesStreamInEitherFraming) {
  const std::string body(300 * 1024, 'b');
  const std::string chunked = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  auto responses = SplitResponses(Exchange(
      "POST /upload HTTP/1.1\r\nHost: www.example.com\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body + "POST /chunks HTTP/1.1\r\nHost: www.example.com\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
      Get("www.example.com", "/after")));
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_TRUE(ReportHas(responses[0].body, "body_size=" + std::to_string(body.size()))) << responses[0].body;
  EXPECT_TRUE(ReportHas(responses[1].body, "body_size=11")) << responses[1].body;
  EXPECT_TRUE(ReportHas(responses[2].body, "GET /after")) << responses[2].body;
  EXPECT_EQ(OpenedCount("web"), 1);
}

TEST_F(HttpRouterTest, AnswerToHeadHasNoBody) {
  // The head announces a length, yet nothing follows; the next answer must come through whole.
  UserConn user(RouterPort());
  user.Send("HEAD /h HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
  const std::string head = user.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head.find("HTTP/1.1 200 OK\r\n"), 0u) << head;
  EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
  user.Send(Get("www.example.com", "/after-head", "Connection: close\r\n"));
  auto responses = SplitResponses(user.ReadToEnd());
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(ReportHas(responses[0].body, "GET /after-head")) << responses[0].body;
  EXPECT_TRUE(ReportHas(responses[0].body, "conn_request=2")) << responses[0].body;
}

TEST_F(HttpRouterTest, ExpectContinueIsAnsweredHere) {
  // The user waits for "100 Continue" before its body; the service never sees the
  // expectation (it would answer after the body the router is waiting for).
  UserConn user(RouterPort());
  user.Send("POST /e HTTP/1.1\r\nHost: www.example.com\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(user.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  user.Send("hello");
  const std::string report = user.ReadUntil("body_size=5\n");
  EXPECT_TRUE(ReportHas(report, "POST /e")) << report;
  EXPECT_EQ(report.find("Expect:"), std::string::npos) << report;
}

TEST_F(HttpRouterTest, UpgradeBecomesARelay) {
  // The first tunnelled bytes travel with the request head; later ones on their own.
  UserConn user(RouterPort());
  user.Send(Get("www.example.com", "/ws", "Connection: Upgrade\r\nUpgrade: echo\r\n") + "ping after upgrade");
  const std::string head = user.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head.find("HTTP/1.1 101 Switching Protocols\r\n"), 0u) << head;
  EXPECT_EQ(user.ReadUntil("ping after upgrade"), "ping after upgrade");
  user.Send("second ping");
  EXPECT_EQ(user.ReadUntil("second ping"), "second ping");
}

TEST_F(HttpRouterTest, SlowHeadTimesOut) {
  StopRouter();
  RouterOptions options;
  options.head_timeout = std::chrono::milliseconds(200);
  StartRouter<HttpRouter>(options);
  Register({.proxy_name = "web", .domains = {"www.example.com"}});
  // Half a head and no more: the router gives up and closes without an answer.
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: www.exa", false), "");
  EXPECT_EQ(OpenedCount("web"), 0);
}

TEST_F(HttpRouterTest, ConnectionsOverTheCapAreClosed) {
  StopRouter();
  RouterOptions options;
  options.max_connections = 1;
  StartRouter<HttpRouter>(options);
  Register({.proxy_name = "web", .domains = {"www.example.com"}});
  UserConn first(RouterPort());
  first.Send("GET / HTTP/1.1\r\n");  // accepted first (the listener takes them in order)
  EXPECT_EQ(Exchange(Get("www.example.com", "/")), "");
  first.Send("Host: www.example.com\r\n\r\n");
  EXPECT_TRUE(ReportHas(first.ReadUntil("body_size=0\n"), "backend=web"));
  first.CloseWrite();
  EXPECT_EQ(first.ReadToEnd(), "");
  // Its end frees the place.
  EXPECT_EQ(SplitResponses(Exchange(Get("www.example.com", "/"))).size(), 1u);
}

TEST_F(HttpRouterTest, StopEndsIdleKeepAliveConnections) {
  UserConn user(RouterPort());
  user.Send(Get("www.example.com", "/"));
  EXPECT_TRUE(ReportHas(user.ReadUntil("body_size=0\n"), "backend=web"));
  // Idle between requests now: Stop closes it instead of waiting for the idle time-out.
  StopRouter();
  EXPECT_EQ(user.ReadToEnd(), "");
}

}  // namespace
}  // namespace brindlow::ryxs::vhost::test
