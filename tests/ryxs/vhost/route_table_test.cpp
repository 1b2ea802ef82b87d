/*
 * Checks how a route table picks a route from host, path and user, refuses conflicting or
 * malformed registrations, and frees their keys on removal. The fixture fills a table before each
 * test, and the tests read it through Find, which reduces a lookup to the name of the winning
 * proxy. Each fixture test gets its own table, so it may remove or add routes without touching the
 * others. Two plain tests at the end check the helpers that build domain lists and normalize
 * hosts, which need no table.
 */
#include "ryxs/vhost/route_table.h"

#include <gtest/gtest.h>

namespace brindlow::ryxs::vhost {
namespace {

// A table where every way of matching has a route, so each lookup shows which rule won.
class RouteTableTest : public testing::Test {
 protected:
  // These routes overlap on purpose, and the expected names in the tests depend on the whole set:
  // a route added here can change which one wins elsewhere.
  void SetUp() override {
    Add({.proxy_name = "www", .domains = {"www.example.com"}});
    Add({.proxy_name = "www-api", .domains = {"www.example.com"}, .locations = {"/api"}});
    Add({.proxy_name = "www-api-v2", .domains = {"www.example.com"}, .locations = {"/api/v2"}});
    Add({.proxy_name = "wild", .domains = {"*.example.com"}});
    Add({.proxy_name = "wild-dev", .domains = {"*.dev.example.com"}});
    // The user is part of the key, so "alice" and "team" can hold the same domain. "bob-only" has
    // no open route beside it, so its domain must miss for everyone else.
    Add({.proxy_name = "alice", .domains = {"team.example.org"}, .route_by_http_user = "alice"});
    Add({.proxy_name = "team", .domains = {"team.example.org"}});
    Add({.proxy_name = "bob-only", .domains = {"bob.example.org"}, .route_by_http_user = "bob"});
  }
  // ASSERT_FALSE returns from Add only. The calling test goes on with the failure recorded.
  void Add(RouteConfig c) {
    auto err = routes_.Register(std::move(c));
    ASSERT_FALSE(err) << err.text();
  }
  // A miss becomes "(none)", which no route here has as its name, so hits and misses compare as
  // plain strings.
  std::string Find(std::string_view host, std::string_view path = "/", std::string_view user = "") {
    auto r = routes_.Lookup(host, path, user);
    return r ? r->proxy_name : "(none)";
  }
  RouteTable routes_;
};

TEST_F(RouteTableTest, LookupPicksTheMostSpecificRoute) {
  struct Case {
    const char* host;
    const char* path;
    const char* user;
    const char* want;
  };
  const Case cases[] = {
      {"www.example.com", "/", "", "www"},
      {"WWW.Example.COM:8080", "/index.html", "", "www"},  // case and port do not matter
      {"www.example.com", "/api", "", "www-api"},
      {"www.example.com", "/api/v1/users", "", "www-api"},
      {"www.example.com", "/api/v2/users", "", "www-api-v2"},  // longest prefix wins
      {"www.example.com", "/ap", "", "www"},
      {"shop.example.com", "/api", "", "wild"},  // exact name missing: wildcard
      {"a.b.example.com", "/", "", "wild"},      // a wildcard covers deeper names too
      {"x.dev.example.com", "/", "", "wild-dev"},  // the nearer wildcard first
      {"example.com", "/", "", "(none)"},          // "*.example.com" needs a label in front
      {"www.example.net", "/", "", "(none)"},
      {"", "/", "", "(none)"},
      {"team.example.org", "/", "alice", "alice"},  // the user's own route
      {"team.example.org", "/", "carol", "team"},   // others fall back to the open route
      {"team.example.org", "/", "", "team"},
      {"bob.example.org", "/", "bob", "bob-only"},
      {"bob.example.org", "/", "", "(none)"},  // only bob is routed there
      {"bob.example.org", "/", "alice", "(none)"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed key tells which row
  // failed, since the compared names alone would not.
  for (const auto& c : cases) {
    EXPECT_EQ(Find(c.host, c.path, c.user), c.want) << c.host << " " << c.path << " user=" << c.user;
  }
}

// The rows run against one table and reuse the name "x" and the domain "a.com". That works only
// while each row is refused: an accepted one would make later rows fail with a different error. In
// the "other.example.com" row the domain is free and the proxy name is what clashes.
TEST_F(RouteTableTest, ConflictsAreRefusedWithTheirOwner) {
  struct Case {
    RouteConfig config;
    const char* want;
  };
  const Case cases[] = {
      {{.proxy_name = "x", .domains = {"WWW.example.com"}},
       "route conflict: domain \"www.example.com\" is already served by proxy \"www\""},
      {{.proxy_name = "x", .domains = {"new.example.com", "www.example.com"}, .locations = {"/api"}},
       "route conflict: domain \"www.example.com\" location \"/api\" is already served by proxy \"www-api\""},
      {{.proxy_name = "x", .domains = {"team.example.org"}, .route_by_http_user = "alice"},
       "route conflict: domain \"team.example.org\" user \"alice\" is already served by proxy \"alice\""},
      {{.proxy_name = "www", .domains = {"other.example.com"}}, "proxy \"www\" already has routes"},
      {{.proxy_name = "x", .domains = {}}, "proxy \"x\" has no domain to route"},
      {{.proxy_name = "x", .domains = {"bad domain.com"}}, "invalid domain \"bad domain.com\""},
      {{.proxy_name = "x", .domains = {"a.*.com"}}, "invalid domain \"a.*.com\""},
      {{.proxy_name = "x", .domains = {"a.com:80"}}, "invalid domain \"a.com:80\""},
      {{.proxy_name = "x", .domains = {"a.com"}, .locations = {"api"}},
       "invalid location \"api\": it must start with \"/\""},
      {{.proxy_name = "x", .domains = {"a.com"}, .request_headers = {{"X-Bad\r\nInjected", "1"}}},
       "invalid request header name \"X-Bad\r\nInjected\""},
      {{.proxy_name = "x", .domains = {"a.com"}, .request_headers = {{"X-Ok", "1\r\nInjected: 2"}}},
       "invalid value of request header \"X-Ok\""},
      {{.proxy_name = "x", .domains = {"a.com"}, .host_header_rewrite = "a.com\r\nX: y"},
       "invalid host header rewrite \"a.com\r\nX: y\""},
  };
  for (const auto& c : cases) {
    // The second row lists a free domain before a taken one, so the conflict shows up only after
    // "new.example.com" has been looked at.
    auto err = routes_.Register(c.config);
    EXPECT_EQ(err.text(), c.want);
    // A refused registration adds nothing, not even its other domains.
    EXPECT_EQ(Find("new.example.com"), "wild");
    // In the location, header and rewrite rows "a.com" itself is valid, so a miss here shows that
    // the domain was not kept when another field was refused.
    EXPECT_EQ(Find("a.com"), "(none)");
  }
}

// With "www-api" gone, "/api/x" falls back to the route without a location, while "/api/v2/x"
// still has its longer prefix.
TEST_F(RouteTableTest, UnregisterRemovesOnlyThatProxy) {
  routes_.Unregister("www-api");
  EXPECT_EQ(Find("www.example.com", "/api/x"), "www");
  EXPECT_EQ(Find("www.example.com", "/api/v2/x"), "www-api-v2");
  // "wild-dev" stays but covers only names below "dev.example.com", so nothing is left for
  // "shop.example.com".
  routes_.Unregister("wild");
  EXPECT_EQ(Find("shop.example.com"), "(none)");
  // Removing an unknown name must leave the table usable, which the steps after it rely on.
  routes_.Unregister("no-such-proxy");
  // The freed keys can be taken by another proxy.
  Add({.proxy_name = "api2", .domains = {"www.example.com"}, .locations = {"/api"}});
  EXPECT_EQ(Find("www.example.com", "/api/x"), "api2");
}

// The pointer from Lookup has to share ownership of the route. If it only pointed into the table,
// reading the name after Unregister would touch freed memory.
TEST_F(RouteTableTest, LookupKeepsARouteAliveAfterUnregister) {
  RoutePtr r = routes_.Lookup("www.example.com", "/", "");
  ASSERT_TRUE(r);
  routes_.Unregister("www");
  EXPECT_EQ(r->proxy_name, "www");
}

// The empty custom domain is dropped, and "web" is put in front of the subdomain host, so two
// inputs and a subdomain give two domains. Without a subdomain host the subdomain is an error
// rather than being ignored.
TEST(RouteDomainsTest, CustomDomainsAndSubdomain) {
  auto d = RouteDomains({"a.com", ""}, "web", "tunnel.example.com");
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(*d, (std::vector<std::string>{"a.com", "web.tunnel.example.com"}));
  EXPECT_EQ(RouteDomains({}, "web", "").error().text(),
            "subdomain is not supported because this server has no subdomain host");
  EXPECT_EQ(RouteDomains({}, "a.b", "tunnel.example.com").error().text(),
            "invalid subdomain \"a.b\": it must be a single label");
}

// A bare "::1" must come through whole: its last colon is not a port separator. Only the bracketed
// form can carry a port, and it loses the brackets as well.
TEST(NormalizeHostTest, StripsPortAndCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"Example.COM", "example.com"}, {"example.com:8080", "example.com"}, {"[::1]:80", "::1"},
      {"[FE80::1]", "fe80::1"},       {"::1", "::1"},                     {" a.com ", "a.com"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeHost(in), want) << in;
}

}  // namespace
}  // namespace brindlow::ryxs::vhost
