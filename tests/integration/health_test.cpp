// Health checks of real local services: a tunnel is withdrawn from ryxs while its
// service is down and registered again when it comes back.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "support/curl.h"
#include "support/fixture.h"

namespace brindlow::itest {
namespace {

// python3's own HTTP server on a fixed loopback port, serving a directory.
std::unique_ptr<Process> StartPythonHttp(const std::string& dir, std::uint16_t port) {
  auto p = std::make_unique<Process>("python3 http.server",
                                     std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", std::to_string(port),
                                                              "--bind", "127.0.0.1", "--directory", dir});
  if (!WaitListening(port)) return nullptr;
  return p;
}

// A bare TCP listener on a fixed loopback port, opened and closed by the test.
class PortListener {
 public:
  // Close-on-exec: a program the test starts later must not keep the port open.
  explicit PortListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) Close();
  }
  ~PortListener() { Close(); }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string HealthChecked(const std::string& name, std::uint16_t local_port, const std::string& check) {
  return TcpProxy(name, local_port, 0,
                  check + "healthCheck.intervalSeconds = 1\nhealthCheck.timeoutSeconds = 1\nhealthCheck.maxFailed = 1\n");
}

// A line of ryxc's log about this proxy (its name in brackets) containing text.
std::function<bool(const std::string&)> ProxyLine(const std::string& proxy, const std::string& text) {
  return [=](const std::string& l) {
    return l.find("[" + proxy + "]") != std::string::npos && l.find(text) != std::string::npos;
  };
}

// ryxs's line for a proxy event ("proxy_started", "proxy_closed").
std::function<bool(const std::string&)> ServerEvent(const std::string& event, const std::string& proxy) {
  return [=](const std::string& l) {
    return l.find("\"event\":\"" + event + "\"") != std::string::npos &&
           l.find("\"name\":\"" + proxy + "\"") != std::string::npos;
  };
}

TEST_F(EndToEnd, HealthChecksWithdrawAndRestoreTunnels) {
  ASSERT_STRNE(CURL_PATH, "") << "curl is not installed";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3")) << "python3 is not installed";
  const std::string site = dir_.Path("site");
  std::filesystem::create_directories(site + "/moved");
  dir_.Write("site/index.html", "hello");

  const std::uint16_t http_port = FreePort(), tcp_port = FreePort(), admin_port = FreePort();
  auto python = StartPythonHttp(site, http_port);
  ASSERT_TRUE(python) << "python3 -m http.server did not start";
  PortListener tcp_service(tcp_port);
  ASSERT_TRUE(tcp_service.ok());

  auto& server = StartServer({});
  ClientOptions co;
  co.server_port = server.bind_port();
  co.extra = "webServer.port = " + std::to_string(admin_port) + "\n";
  co.proxies = {
      HealthChecked("web", http_port, "healthCheck.type = \"http\"\nhealthCheck.path = \"index.html\"\n"),
      // A directory without its slash: http.server answers 301, which is a failure.
      HealthChecked("moved", http_port, "healthCheck.type = \"http\"\nhealthCheck.path = \"/moved\"\n"),
      HealthChecked("raw", tcp_port, "healthCheck.type = \"tcp\"\n"),
  };
  auto& client = StartClient({co});
  Process& ryxs = server.process();
  Process& ryxc = client.process();
  auto status = [&] {
    return Curl(dir_, {"http://127.0.0.1:" + std::to_string(admin_port) + "/api/status"}).body;
  };
  auto phase_of = [](const std::string& json, const std::string& proxy) {
    const auto at = json.find("\"name\":\"" + proxy + "\"");
    if (at == std::string::npos) return std::string("(absent)");
    const auto s = json.find("\"status\":\"", at) + 10;
    return json.substr(s, json.find('"', s) - s);
  };

  // Both healthy services are registered; the redirecting one never is.
  ASSERT_TRUE(ryxs.WaitLineWhere(Stream::kOut, ServerEvent("proxy_started", "web")));
  ASSERT_TRUE(ryxs.WaitLineWhere(Stream::kOut, ServerEvent("proxy_started", "raw")));
  ASSERT_TRUE(ryxc.WaitLineWhere(Stream::kOut, ProxyLine("web", "health check status change to success")));
  ASSERT_TRUE(ryxc.WaitLineWhere(
      Stream::kOut, ProxyLine("moved", "do one health check failed: do http health check, StatusCode is [301] not 2xx")));
  ASSERT_TRUE(client.WaitProxyRunning("web"));
  EXPECT_EQ(phase_of(status(), "web"), "running");
  EXPECT_EQ(phase_of(status(), "moved"), "new");

  // The HTTP service stops: its tunnel is withdrawn, the TCP one stays.
  python.reset();
  ASSERT_TRUE(ryxc.WaitLineWhere(Stream::kOut, ProxyLine("web", "health check status change to failed")));
  ASSERT_TRUE(ryxs.WaitLineWhere(Stream::kOut, ServerEvent("proxy_closed", "web")));
  EXPECT_EQ(phase_of(status(), "web"), "check failed");
  EXPECT_EQ(ryxs.Count(Stream::kOut, "\"event\":\"proxy_closed\""), 1u);

  // It comes back: registered again (checks every second, registration at once).
  python = StartPythonHttp(site, http_port);
  ASSERT_TRUE(python) << "python3 -m http.server did not start again";
  ASSERT_NE(server.WaitProxyStarted("web", 2), 0) << "web was not registered again";
  ASSERT_TRUE(client.WaitProxyRunning("web", 2));
  EXPECT_EQ(phase_of(status(), "web"), "running");

  // The TCP port closes and opens again: the same for the TCP check.
  tcp_service.Close();
  ASSERT_TRUE(ryxs.WaitLineWhere(Stream::kOut, ServerEvent("proxy_closed", "raw")));
  PortListener reopened(tcp_port);
  ASSERT_TRUE(reopened.ok());
  ASSERT_NE(server.WaitProxyStarted("raw", 2), 0) << "raw was not registered again";
  ASSERT_TRUE(client.WaitProxyRunning("raw", 2));

  EXPECT_EQ(ryxs.Count(Stream::kOut, "\"name\":\"moved\""), 0u);
}

}  // namespace
}  // namespace brindlow::itest
