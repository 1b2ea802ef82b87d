// The admin HTTP server of `ryxc run`, seen through curl: every route with and without
// credentials, compression, TLS, the status of a running client, the stop command and
// a busy port.
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/curl.h"
#include "support/fixture.h"

namespace brindlow::itest {
namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "s3cret";

// `more` goes in last and unchanged, so it must be complete config lines, each with its own
// newline.
std::string WebServerLines(std::uint16_t port, const std::string& more = "") {
  return "webServer.addr = \"127.0.0.1\"\nwebServer.port = " + std::to_string(port) + "\nwebServer.user = \"" + kUser +
         "\"\nwebServer.password = \"" + kPassword + "\"\n" + more;
}

// Shared ground for the admin tests: an echo service for proxies to point at, and the port of the
// last admin server started. StartWithAdmin must run before Url, since the port is 0 until then.
class AdminEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    // The base fixture is set up first. A missing curl is a fatal failure here, so GoogleTest
    // doesn't go on to run the test body.
    EndToEnd::SetUp();
    ASSERT_STRNE(CURL_PATH, "") << "curl is not installed";
  }
  // ryxc with one tcp proxy and the admin server on a free port.
  Client& StartWithAdmin(const std::string& more = "", std::vector<std::string> proxies = {}) {
    // A test that needs special server options starts its server first, and it is picked up here;
    // otherwise a default one is started.
    auto& server = servers_.empty() ? StartServer({}) : *servers_.front();
    admin_port_ = FreePort();
    ClientOptions co;
    co.server_port = server.bind_port();
    co.extra = WebServerLines(admin_port_, more);
    // Without a list the client gets one proxy named "echo", the name the tests wait for and look
    // up in the status.
    co.proxies = proxies.empty() ? std::vector<std::string>{TcpProxy("echo", echo_.port())} : proxies;
    return StartClient({co});
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(admin_port_) + path; }
  std::string Credentials() const { return std::string(kUser) + ":" + kPassword; }

  LocalService echo_{ServiceKind::kEcho};
  std::uint16_t admin_port_ = 0;
};

// Runs a table of requests against one client, then checks what a table row can't express:
// compressed size, the delay on a wrong password, and what was logged.
TEST_F(AdminEndToEnd, EveryRouteAnswersCurl) {
  const std::string assets = dir_.Path("assets");
  std::filesystem::create_directories(assets);
  dir_.Write("assets/index.html", "<h1>admin</h1>");
  std::string script;
  // 400 lines of 23 bytes make 9200 bytes with just seven different lines, so gzip has plenty to
  // shrink.
  for (int i = 0; i < 400; ++i) script += "console.log('line " + std::to_string(i % 7) + "');\n";
  dir_.Write("assets/app.js", script);
  // The length is given because the data starts with a NUL: 4 bytes plus the 10 of "icon-bytes"
  // make 14. Without it the string would end up empty.
  const std::string icon("\x00\x00\x01\x00icon-bytes", 14);
  dir_.Write("assets/favicon.ico", icon);
  auto& client = StartWithAdmin("webServer.assetsDir = \"" + assets + "\"\n");
  ASSERT_TRUE(client.process().WaitLine(Stream::kOut, "ryxc: admin server of " + client.files()[0] + " at http://127.0.0.1:" +
                                                          std::to_string(admin_port_) + "/"));
  ASSERT_TRUE(client.process().WaitLine(Stream::kOut, "admin server listen on 127.0.0.1:" + std::to_string(admin_port_)));
  // The status row expects "echo" in the answer, so the proxy has to be up before the first
  // request.
  ASSERT_TRUE(client.WaitProxyRunning("echo"));

  const std::string good = Credentials();
  const std::string wrong = std::string(kUser) + ":nope";
  // One request and its expected answer. `args` goes to curl as it stands, so a row picks its own
  // method, credentials and flags.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;           // exact, unless empty and `contains` is set
    std::string contains;
    std::string header, value;  // one header the answer must carry
  };
  const std::vector<Case> cases = {
      {"probe without credentials", {Url("/healthz")}, 200, "", "", "", ""},
      {"probe with any method", {"-X", "POST", Url("/healthz")}, 200, "", "", "", ""},
      // curl -I writes the head where the body would go.
      {"probe by HEAD", {"-I", Url("/healthz")}, 200, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", "", ""},
      {"status without credentials", {Url("/api/status")}, 401, "Unauthorized\n", "", "WWW-Authenticate",
       "Basic realm=\"Restricted\""},
      {"status with credentials", {"-u", good, Url("/api/status")}, 200, "", "\"name\":\"echo\"", "", ""},
      {"status by POST", {"-u", good, "-X", "POST", Url("/api/status")}, 405, "", "", "", ""},
      {"status by HEAD", {"-u", good, "-I", Url("/api/status")}, 405, "", "HTTP/1.1 405 Method Not Allowed\r\n", "", ""},
      {"stop by GET", {"-u", good, Url("/api/stop")}, 405, "", "", "", ""},
      {"unknown path", {"-u", good, Url("/api/nothing")}, 404, "404 page not found\n", "", "", ""},
      {"unknown path without credentials", {Url("/nothing")}, 404, "404 page not found\n", "", "", ""},
      {"root redirects", {"-u", good, Url("/")}, 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n", "", "Location",
       "/static/"},
      {"root without credentials", {Url("/")}, 401, "Unauthorized\n", "", "", ""},
      {"index of the static files", {"-u", good, Url("/static/")}, 200, "<h1>admin</h1>", "", "Content-Type",
       "text/html; charset=utf-8"},
      {"a static file", {"-u", good, Url("/static/app.js")}, 200, script, "", "Content-Type",
       "text/javascript; charset=utf-8"},
      {"a static file compressed", {"-u", good, "--compressed", Url("/static/app.js")}, 200, script, "",
       "Content-Encoding", "gzip"},
      {"favicon", {"-u", good, Url("/favicon.ico")}, 200, icon, "", "", ""},
      {"static files need credentials", {Url("/static/app.js")}, 401, "Unauthorized\n", "", "", ""},
      {"no way out of the assets", {"-u", good, "--path-as-is", Url("/static/../../etc/passwd")}, 404,
       "404 page not found\n", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = Curl(dir_, c.args);
    EXPECT_EQ(a.status, c.status) << a.error << a.headers;
    // A row with `contains` set has its `body` ignored. A row with both empty demands an empty
    // answer, as "status by POST" does.
    if (!c.contains.empty()) {
      EXPECT_NE(a.body.find(c.contains), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, c.body);
    }
    if (!c.header.empty()) {
      EXPECT_EQ(a.Header(c.header), c.value) << a.headers;
    }
  }
  // Without --compressed the same file comes uncompressed: compression follows the request.
  EXPECT_EQ(Curl(dir_, {"-u", good, Url("/static/app.js")}).Header("Content-Encoding"), "");
  // The compressed form really is smaller on the wire.
  const auto raw = Curl(dir_, {"-u", good, "-H", "Accept-Encoding: gzip", Url("/static/app.js")});
  // The header is set by hand, so curl asks for gzip but doesn't unpack it, and the body is what
  // crossed the wire. It must stay under 9200 / 4 = 2300 bytes.
  EXPECT_LT(raw.body.size(), script.size() / 4);

  // A wrong password is answered only after the delay.
  const auto refused = Curl(dir_, {"-u", wrong, Url("/api/status")});
  EXPECT_EQ(refused.status, 401);
  EXPECT_GE(refused.seconds, 0.2);
  // /api/status was requested five times by now: without credentials, with them, by POST, by HEAD
  // and with a wrong password. The single logged request shows that refused ones leave no such
  // line.
  EXPECT_EQ(client.process().Count(Stream::kOut, "http request [/api/status]"), 1u);
  EXPECT_EQ(client.process().Count(Stream::kOut, "http response [/api/status]"), 1u);
  EXPECT_EQ(client.process().Count(Stream::kOut, kPassword), 0u);
}

// Pulls "remote_addr" out of the server's proxy_started line for a proxy.
std::string StartedRemoteAddr(Server& server, const std::string& proxy) {
  // Waits for the line, as the server may log it later than the client reports the proxy running.
  // Both failures return a text in brackets, which then shows up in the caller's comparison
  // instead of ending the test here.
  auto line = server.process().WaitLineWhere(Stream::kOut, [&](const std::string& l) {
    return l.find("\"event\":\"proxy_started\"") != std::string::npos &&
           l.find("\"name\":\"" + proxy + "\"") != std::string::npos;
  });
  if (!line) return "(not started)";
  static const std::regex kRemote("\"remote_addr\":\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(*line, m, kRemote) ? std::string(m[1]) : "(no remote_addr)";
}

// Compares the whole status answer as text, so key order, grouping and sorting all count. The
// remote addresses come from the server's log, because ports requested as 0 aren't known
// beforehand.
TEST_F(AdminEndToEnd, StatusOfARunningClientListsEveryProxyKeyForKey) {
  ServerOptions so;
  so.vhost_http = true;
  so.vhost_https = true;
  so.tcpmux_connect = true;
  auto& server = StartServer(so);
  auto proxy = [&](const std::string& name, const std::string& type, const std::string& more) {
    return "[[proxies]]\nname = \"" + name + "\"\ntype = \"" + type + "\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
           std::to_string(echo_.port()) + "\n" + more;
  };
  // The proxies are configured out of order on purpose: the answer must have its types in
  // alphabetical order and "0-tcp" ahead of "a-tcp" within "tcp".
  StartWithAdmin("", {proxy("d-mux", "tcpmux", "customDomains = [\"mux.example.test\"]\nmultiplexer = \"httpconnect\"\n"),
                      proxy("b-web", "http", "customDomains = [\"web.example.test\"]\n"),
                      proxy("a-tcp", "tcp", "remotePort = 0\n"),
                      proxy("c-tls", "https", "customDomains = [\"tls.example.test\"]\n"),
                      proxy("e-secret", "stcp", "secretKey = \"k\"\n"),
                      proxy("0-tcp", "tcp", "remotePort = 0\n")});
  auto& client = *clients_.back();
  // Every entry is expected as "running", so a request made before the last proxy is up would not
  // match.
  for (const char* name : {"a-tcp", "0-tcp", "b-web", "c-tls", "d-mux", "e-secret"}) {
    ASSERT_TRUE(client.WaitProxyRunning(name)) << name;
  }

  const std::string local = "127.0.0.1:" + std::to_string(echo_.port());
  auto entry = [&](const std::string& name, const std::string& type, const std::string& status, const std::string& err,
                   const std::string& remote) {
    return "{\"name\":\"" + name + "\",\"type\":\"" + type + "\",\"status\":\"" + status + "\",\"err\":\"" + err +
           "\",\"local_addr\":\"" + local + "\",\"plugin\":\"\",\"remote_addr\":\"" + remote + "\"}";
  };
  const std::string want =
      "{\"http\":[" + entry("b-web", "http", "running", "", StartedRemoteAddr(server, "b-web")) + "]," +
      "\"https\":[" + entry("c-tls", "https", "running", "", StartedRemoteAddr(server, "c-tls")) + "]," +
      "\"stcp\":[" + entry("e-secret", "stcp", "running", "", StartedRemoteAddr(server, "e-secret")) +
      "]," + "\"tcp\":[" + entry("0-tcp", "tcp", "running", "", "127.0.0.1" + StartedRemoteAddr(server, "0-tcp")) +
      "," + entry("a-tcp", "tcp", "running", "", "127.0.0.1" + StartedRemoteAddr(server, "a-tcp")) + "]," +
      "\"tcpmux\":[" + entry("d-mux", "tcpmux", "running", "", StartedRemoteAddr(server, "d-mux")) + "]}";
  const auto a = Curl(dir_, {"-u", Credentials(), Url("/api/status")});
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, want);
}

TEST_F(AdminEndToEnd, ServesOverTLSWithTheConfiguredCertificate) {
  const auto [cert, key] = WriteLocalhostCert(dir_);
  StartWithAdmin("webServer.tls.certFile = \"" + cert + "\"\nwebServer.tls.keyFile = \"" + key + "\"\n");
  auto& client = *clients_.back();
  ASSERT_TRUE(client.process().WaitLine(Stream::kOut, "at https://127.0.0.1:" + std::to_string(admin_port_) + "/"));
  ASSERT_TRUE(WaitListening(admin_port_));
  const std::string at = "localhost:" + std::to_string(admin_port_);
  const auto tls = Curl(dir_, {"--cacert", cert, "--resolve", at + ":127.0.0.1", "-u", Credentials(),
                               "https://" + at + "/api/status"});
  EXPECT_EQ(tls.status, 200) << tls.error;
  EXPECT_NE(tls.body.find("\"echo\""), std::string::npos) << tls.body;
  // Verification stays on: without the certificate's trust curl refuses the server.
  const auto untrusted = Curl(dir_, {"--resolve", at + ":127.0.0.1", "https://" + at + "/healthz"});
  // Status 0 means no HTTP answer came at all. /healthz needs no credentials, so missing trust is
  // the only thing that can stop this request.
  EXPECT_EQ(untrusted.status, 0);
  // Plain HTTP gets no answer from a TLS listener.
  EXPECT_NE(Curl(dir_, {Url("/healthz")}).status, 200);
}

TEST_F(AdminEndToEnd, ABusyPortFailsTheStartWithTheListenerError) {
  // Something else holds the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);

  auto& server = StartServer({});
  ClientOptions co;
  co.server_port = server.bind_port();
  // The client is set up directly here, since StartWithAdmin would choose a free port instead of
  // the occupied one.
  co.extra = WebServerLines(port);
  co.proxies = {TcpProxy("echo", echo_.port())};
  auto& client = StartClient({co});
  // The socket stays open until the client has exited, or the port could come free while it
  // starts. It is closed before the assertion, so a failure doesn't leak it.
  const auto status = client.process().WaitExit(20s);
  ::close(fd);
  ASSERT_TRUE(status);
  // WEXITSTATUS means something only after a normal exit, so a death by signal is ruled out first.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_TRUE(client.process().WaitLine(Stream::kErr, "listen tcp 127.0.0.1:" + std::to_string(port) +
                                                          ": Address already in use",
                                        1s));
  EXPECT_EQ(client.process().Count(Stream::kOut, "正在连接服务端"), 0u);  // nothing started
}

TEST_F(AdminEndToEnd, StopEndsTheRunWithExitZero) {
  auto& client = StartWithAdmin();
  ASSERT_TRUE(client.WaitProxyRunning("echo"));
  // The server must have registered the proxy too; otherwise there might be nothing to withdraw
  // and no proxy_closed line to find below.
  ASSERT_TRUE(servers_.front()->WaitProxyStarted("echo"));
  // Without credentials nothing stops.
  EXPECT_EQ(Curl(dir_, {"-X", "POST", Url("/api/stop")}).status, 401);
  const auto a = Curl(dir_, {"-u", Credentials(), "-X", "POST", Url("/api/stop")});
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "");
  const auto status = client.process().WaitExit(20s);
  ASSERT_TRUE(status) << "ryxc did not stop";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Two stop requests were sent, but the one refused with 401 must not be logged as an API
  // request.
  EXPECT_EQ(client.process().Count(Stream::kOut, "api request [/api/stop]"), 1u);
  EXPECT_EQ(client.process().Count(Stream::kOut, "api response [/api/stop], code [200]"), 1u);
  // The proxy was withdrawn from the server on the way out, and the port is free again.
  EXPECT_TRUE(servers_.front()->process().WaitLine(Stream::kOut, "\"event\":\"proxy_closed\"", 5s));
  EXPECT_FALSE(Socket::Connect(admin_port_, "127.0.0.1", 1s));
}

}  // namespace
}  // namespace brindlow::itest
