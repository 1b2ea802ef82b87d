#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "client/admin/auth.h"
#include "client/admin/pprof.h"
#include "client/admin/router.h"
#include "client/admin/static_files.h"
#include "client/admin/status_json.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace brindlow::admin {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const config::v1::ProxyConfigurer> Cfg(std::shared_ptr<config::v1::ProxyConfigurer> c,
                                                       const std::string& local_ip, int local_port,
                                                       const std::string& plugin = "") {
  auto& base = const_cast<config::v1::ProxyBaseConfig&>(c->GetBaseConfig());
  base.LocalIP = local_ip;
  base.LocalPort = local_port;
  base.Plugin.Type = plugin;
  return c;
}

proxy::WorkingStatus Status(std::string name, std::string type, std::string phase, std::string err,
                            std::string remote, std::shared_ptr<const config::v1::ProxyConfigurer> cfg) {
  return {std::move(name), std::move(type), std::move(phase), std::move(err), std::move(cfg), std::move(remote)};
}

TEST(AdminStatus, GroupsByTypeSortsByNameAndBuildsTheAddresses) {
  using namespace config::v1;
  const std::vector<proxy::WorkingStatus> statuses = {
      Status("b", "tcp", "running", "", ":6001", Cfg(std::make_shared<TCPProxyConfig>(), "127.0.0.1", 22)),
      Status("web", "http", "running", "", "http://web.example.com:8080",
             Cfg(std::make_shared<HTTPProxyConfig>(), "::1", 80)),
      Status("a", "tcp", "running", "", ":6000", Cfg(std::make_shared<TCPProxyConfig>(), "127.0.0.1", 21)),
      Status("dns", "udp", "start error", "port unavailable", ":53", Cfg(std::make_shared<UDPProxyConfig>(), "10.0.0.9", 53)),
      Status("files", "tcp", "wait start", "", "", Cfg(std::make_shared<TCPProxyConfig>(), "127.0.0.1", 0, "static_file")),
  };
  const std::string want =
      R"({"http":[{"name":"web","type":"http","status":"running","err":"","local_addr":"[::1]:80","plugin":"","remote_addr":"http://web.example.com:8080"}],)"
      R"("tcp":[{"name":"a","type":"tcp","status":"running","err":"","local_addr":"127.0.0.1:21","plugin":"","remote_addr":"10.0.0.1:6000"},)"
      R"({"name":"b","type":"tcp","status":"running","err":"","local_addr":"127.0.0.1:22","plugin":"","remote_addr":"10.0.0.1:6001"},)"
      R"({"name":"files","type":"tcp","status":"wait start","err":"","local_addr":"","plugin":"static_file","remote_addr":"10.0.0.1"}],)"
      R"("udp":[{"name":"dns","type":"udp","status":"start error","err":"port unavailable","local_addr":"10.0.0.9:53","plugin":"","remote_addr":""}]})";
  EXPECT_EQ(StatusJSON(statuses, "10.0.0.1"), want);
  EXPECT_EQ(StatusJSON({}, "10.0.0.1"), "{}");
}

TEST(AdminAuth, BasicCredentialsMustMatchBoth) {
  // "admin:s3cret", "admin:wrong", "other:s3cret", "admin:", "admin:s3cret:x", "admins3cret"
  struct Case {
    std::string user, password, header;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"admin", "s3cret", "Basic YWRtaW46czNjcmV0", true},
      {"admin", "s3cret", "basic YWRtaW46czNjcmV0", true},
      {"admin", "s3cret", "Basic YWRtaW46d3Jvbmc=", false},
      {"admin", "s3cret", "Basic b3RoZXI6czNjcmV0", false},
      {"admin", "s3cret", "Basic YWRtaW46", false},
      {"admin", "s3cret", "Basic YWRtaW46czNjcmV0Ong=", false},
      {"admin", "s3cret", "Basic YWRtaW5zM2NyZXQ=", false},
      {"admin", "s3cret", "Bearer YWRtaW46czNjcmV0", false},
      {"admin", "s3cret", "Basic !!!!", false},
      {"admin", "s3cret", "", false},
      {"", "s3cret", "Basic OnMzY3JldA==", true},  // only a password configured
      {"", "", "", true},                           // nothing configured: everyone passes
      {"", "", "Basic b3RoZXI6eA==", true},
  };
  for (const auto& c : cases) {
    HTTPAuthMiddleware auth(c.user, c.password);
    EXPECT_EQ(auth.Allows(c.header), c.allowed) << c.user << "/" << c.password << " with " << c.header;
  }
}

TEST(AdminStaticFiles, ServesOnlyWhatIsInsideTheRoot) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path root = fs::path(dir.Path("")) / "assets";
  fs::create_directories(root / "docs");
  fs::create_directories(root / "empty");
  dir.Write("assets/index.html", "<p>home</p>");
  dir.Write("assets/docs/index.html", "<p>docs</p>");
  dir.Write("assets/app.js", "let x = 1;");
  dir.Write("secret.txt", "do not serve");
  fs::create_symlink(fs::path(dir.Path("")) / "secret.txt", root / "link.txt");
  StaticFiles files(root.string());

  struct Case {
    std::string path;
    int status;
    std::string body_or_location;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"", 200, "<p>home</p>", "text/html; charset=utf-8"},
      {"app.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
      {"docs/", 200, "<p>docs</p>", "text/html; charset=utf-8"},
      {"docs", 301, "docs/", ""},
      {"./docs/../app.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
      {"%61pp.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
      {"../secret.txt", 404, "404 page not found\n", ""},
      {"..%2fsecret.txt", 404, "404 page not found\n", ""},
      {"docs/../../secret.txt", 404, "404 page not found\n", ""},
      {"link.txt", 404, "404 page not found\n", ""},  // a link out of the root
      {"empty/", 404, "404 page not found\n", ""},
      {"missing.css", 404, "404 page not found\n", ""},
      {"bad%zzescape", 400, "400 Bad Request\n", ""},
      {"nul%00byte", 400, "400 Bad Request\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const AdminResponse r = files.Serve(c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) {
      ASSERT_NE(r.Header("Location"), nullptr);
      EXPECT_EQ(*r.Header("Location"), c.body_or_location);
    } else {
      EXPECT_EQ(r.body, c.body_or_location);
    }
    if (!c.type.empty()) {
      ASSERT_NE(r.Header("Content-Type"), nullptr);
      EXPECT_EQ(*r.Header("Content-Type"), c.type);
    }
  }
  // Without a directory there is nothing to serve.
  EXPECT_EQ(StaticFiles("").Serve("index.html").status, 404);
}

class AdminRouterTest : public ::testing::Test {
 protected:
  AdminRouterTest() {
    cfg_.User = "admin";
    cfg_.Password = "s3cret";
  }
  Router MakeRouter() {
    RouterHooks hooks;
    hooks.proxy_statuses = [this]() -> std::optional<std::vector<proxy::WorkingStatus>> {
      if (!session_) return std::nullopt;
      return std::vector<proxy::WorkingStatus>{
          Status("ssh", "tcp", "running", "", ":6000",
                 Cfg(std::make_shared<config::v1::TCPProxyConfig>(), "127.0.0.1", 22))};
    };
    hooks.stop = [this] { ++stops_; };
    hooks.server_addr = "203.0.113.7";
    return Router(cfg_, std::move(hooks));
  }
  AdminResponse Handle(Router& router, AdminRequest req) {
    AdminResponse out;
    test::RunAsync(io_, [&]() -> Awaitable<void> { out = co_await router.Handle(std::move(req)); });
    return out;
  }

  asio::io_context io_;
  config::v1::WebServerConfig cfg_;
  bool session_ = true;
  int stops_ = 0;
};

constexpr const char* kGood = "Basic YWRtaW46czNjcmV0";   // admin:s3cret
constexpr const char* kWrong = "Basic YWRtaW46d3Jvbmc=";  // admin:wrong

TEST_F(AdminRouterTest, RoutesMethodsAndAuthentication) {
  auto router = MakeRouter();
  struct Case {
    std::string method, target, authorization;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", "", 200, ""},
      {"DELETE", "/healthz", kWrong, 200, ""},
      {"GET", "/api/status", kGood, 200,
       R"({"tcp":[{"name":"ssh","type":"tcp","status":"running","err":"","local_addr":"127.0.0.1:22","plugin":"","remote_addr":"203.0.113.7:6000"}]})"},
      {"GET", "/api/status?x=1", kGood, 200,
       R"({"tcp":[{"name":"ssh","type":"tcp","status":"running","err":"","local_addr":"127.0.0.1:22","plugin":"","remote_addr":"203.0.113.7:6000"}]})"},
      {"GET", "/api/status", "", 401, "Unauthorized\n"},
      {"GET", "/api/status", kWrong, 401, "Unauthorized\n"},
      {"POST", "/api/status", kGood, 405, ""},
      {"HEAD", "/api/status", kGood, 405, ""},
      {"GET", "/api/stop", kGood, 405, ""},
      {"POST", "/api/stop", kWrong, 401, "Unauthorized\n"},
      {"GET", "/api/statusx", kGood, 404, "404 page not found\n"},
      {"GET", "/debug/pprof/", kGood, 404, "404 page not found\n"},  // not enabled
      {"GET", "/static", kGood, 404, "404 page not found\n"},
      {"GET", "/static/index.html", kGood, 404, "404 page not found\n"},  // no assets: nothing to serve
      {"GET", "/static/index.html", "", 401, "Unauthorized\n"},
      {"PUT", "/", kGood, 301, ""},
      {"GET", "/", "", 401, "Unauthorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.authorization);
    const auto r = Handle(router, {c.method, c.target, c.authorization, "", ""});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 401) {
      ASSERT_NE(r.Header("Www-Authenticate"), nullptr);
      EXPECT_EQ(*r.Header("Www-Authenticate"), "Basic realm=\"Restricted\"");
    }
    if (c.status == 301) {
      ASSERT_NE(r.Header("Location"), nullptr);
      EXPECT_EQ(*r.Header("Location"), "/static/");
    }
  }
  EXPECT_EQ(stops_, 0);
}

TEST_F(AdminRouterTest, AFailedAuthenticationIsAnsweredAfterTheDelay) {
  auto router = MakeRouter();
  const auto start = std::chrono::steady_clock::now();
  const auto r = Handle(router, {"GET", "/api/status", kWrong, "", ""});
  EXPECT_EQ(r.status, 401);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(AdminRouterTest, StatusWithoutASessionIsAnEmptyObjectAndStopAsksOnce) {
  auto router = MakeRouter();
  session_ = false;
  EXPECT_EQ(Handle(router, {"GET", "/api/status", kGood, "", ""}).body, "{}");
  const auto stopped = Handle(router, {"POST", "/api/stop", kGood, "", ""});
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "");
  EXPECT_EQ(stops_, 0);  // only once the answer has been written
  ASSERT_TRUE(stopped.after_write);
  stopped.after_write();
  EXPECT_EQ(stops_, 1);
}

TEST_F(AdminRouterTest, ProfilingEndpointsNeedTheFlagAndTheCredentials) {
  cfg_.PprofEnable = true;
  auto router = MakeRouter();
  EXPECT_EQ(Handle(router, {"GET", "/debug/pprof/cmdline", "", "", ""}).status, 401);
  const auto cmdline = Handle(router, {"GET", "/debug/pprof/cmdline", kGood, "", ""});
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("client_admin_test"), std::string::npos) << cmdline.body;
  EXPECT_EQ(Handle(router, {"GET", "/debug/pprof/symbol", kGood, "", ""}).body, "num_symbols: 1\n");
  // A function of a shared library is found by its address; a word that is not one is skipped.
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&::free));
  const auto symbol = Handle(router, {"POST", "/debug/pprof/symbol", kGood, "", std::string("junk+") + addr});
  EXPECT_EQ(symbol.body.rfind(std::string(addr) + " ", 0), 0u) << symbol.body;
  EXPECT_GT(symbol.body.size(), std::strlen(addr) + 2) << symbol.body;
  EXPECT_EQ(Handle(router, {"GET", "/debug/pprof/trace", kGood, "", ""}).status, 501);
  EXPECT_EQ(Handle(router, {"GET", "/debug/pprof/profile?seconds=600", kGood, "", ""}).status, 400);
  if (!CPUProfilerAvailable()) return;
  // gperftools' format: a header of five machine words, 0 and 3 first.
  const auto profile = Handle(router, {"GET", "/debug/pprof/profile?seconds=1", kGood, "", ""});
  ASSERT_EQ(profile.status, 200) << profile.body;
  ASSERT_GE(profile.body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t words[2];
  std::memcpy(words, profile.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
}

}  // namespace
}  // namespace brindlow::admin
