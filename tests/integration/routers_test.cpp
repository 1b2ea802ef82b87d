// The server's routers in front of tunnels: HTTP by Host, HTTPS by SNI (the TLS of a
// real server behind the tunnel passes untouched), and tcpmux through HTTP CONNECT.
#include <sys/wait.h>

#include <string>

#include "support/certs.h"
#include "support/fixture.h"

namespace brindlow::itest {
namespace {

// The ready line names each router's port.
constexpr const char* kHttpPortKey = "vhost_http_port";
constexpr const char* kHttpsPortKey = "vhost_https_port";
constexpr const char* kTcpmuxPortKey = "tcpmux_http_connect_port";

// Builds one [[proxies]] table of type http. The routing text is appended as it stands, so it must
// be whole TOML lines with their own line ends, such as customDomains or subdomain.
std::string HttpProxy(const std::string& name, std::uint16_t local_port, const std::string& routing) {
  return "[[proxies]]\nname = \"" + name + "\"\ntype = \"http\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
         std::to_string(local_port) + "\n" + routing;
}

TEST_F(EndToEnd, HttpRouterPicksTheTunnelByHost) {
  // Each site answers with its label and the Host header it received, so one comparison shows both
  // which tunnel was chosen and what Host reached it.
  LocalService site_a(ServiceKind::kHttpLabel, "site-a"), site_b(ServiceKind::kHttpLabel, "site-b");
  ServerOptions so;
  so.vhost_http = true;
  // Joined with web-b's subdomain "b", this makes the host b.example.test of the second case;
  // web-a gives its full domain instead.
  so.subdomain_host = "example.test";
  auto& server = StartServer(so);
  const auto http_port = server.Port(kHttpPortKey);
  ASSERT_NE(http_port, 0) << "no HTTP router port in the ready line";
  ClientOptions co;
  co.server_port = server.bind_port();
  co.proxies = {HttpProxy("web-a", site_a.port(), "customDomains = [\"a.example.test\"]\n"),
                HttpProxy("web-b", site_b.port(), "subdomain = \"b\"\n")};
  auto& client = StartClient({co});
  // Both tunnels must be up before the first request, which might otherwise find no route for its
  // host.
  ASSERT_TRUE(client.process().WaitLine(Stream::kOut, "[web-a] 隧道启动成功"));
  ASSERT_TRUE(client.process().WaitLine(Stream::kOut, "[web-b] 隧道启动成功"));

  struct Case {
    std::string host;
    std::string answer;
  };
  // The third case sends the host in capitals with the router's port: for port 8080 the answer
  // must be "site-a A.EXAMPLE.TEST:8080". The match thus ignores case and port, while the site
  // still sees the header as the client wrote it.
  const Case cases[] = {
      {"a.example.test", "site-a a.example.test"},
      {"b.example.test", "site-b b.example.test"},
      {"A.EXAMPLE.TEST:" + std::to_string(http_port), "site-a A.EXAMPLE.TEST:" + std::to_string(http_port)},
  };
  for (const auto& c : cases) EXPECT_EQ(GetThrough(http_port, c.host), c.answer) << c.host;
  // A host no tunnel serves reaches neither site.
  const auto unknown = GetThrough(http_port, "c.example.test");
  // Both labels begin with "site-", so its absence rules out either site.
  EXPECT_EQ(unknown.find("site-"), std::string::npos) << unknown;
  // rfind with position 0 matches only at the very start, so the router itself has to answer with
  // an HTTP status line; an empty answer fails here.
  EXPECT_EQ(unknown.rfind("HTTP/1.", 0), 0u) << unknown;
}

TEST_F(EndToEnd, HttpsRouterPicksTheTunnelBySniWithoutTerminatingTls) {
  ASSERT_STRNE(OPENSSL_PATH, "") << "openssl is not installed";
  ASSERT_STRNE(CURL_PATH, "") << "curl is not installed";
  // Two real TLS servers, each with its own certificate: a connection routed to the
  // wrong one fails verification, one terminated on the way fails it for both.
  struct Site {
    std::string domain;
    std::uint16_t port = 0;
    // Path of the certificate file, not its text: s_server presents it and curl takes it as the
    // CA.
    std::string cert;
    std::unique_ptr<Process> server;
  };
  Site sites[2];
  sites[0].domain = "secure-a.example.test";
  sites[1].domain = "secure-b.example.test";
  for (auto& site : sites) {
    auto pair = test::SelfSigned({site.domain});
    site.cert = dir_.Write(site.domain + ".crt", pair.cert_pem);
    const auto key = dir_.Write(site.domain + ".key", pair.key_pem);
    // The port is chosen beforehand because it goes on the server's command line, which later
    // tells the two servers apart.
    site.port = FreePort();
    site.server = std::make_unique<Process>(
        "openssl s_server " + site.domain,
        std::vector<std::string>{OPENSSL_PATH, "s_server", "-accept", "127.0.0.1:" + std::to_string(site.port), "-cert",
                                 site.cert, "-key", key, "-www", "-quiet"});
    Watch(*site.server);
    ASSERT_TRUE(WaitListening(site.port)) << site.domain;
  }
  ServerOptions so;
  so.vhost_https = true;
  auto& server = StartServer(so);
  const auto https_port = server.Port(kHttpsPortKey);
  ASSERT_NE(https_port, 0) << "no HTTPS router port in the ready line";
  ClientOptions co;
  co.server_port = server.bind_port();
  for (const auto& site : sites) {
    co.proxies.push_back("[[proxies]]\nname = \"" + site.domain + "\"\ntype = \"https\"\nlocalIP = \"127.0.0.1\"\n" +
                         "localPort = " + std::to_string(site.port) + "\ncustomDomains = [\"" + site.domain + "\"]\n");
  }
  auto& client = StartClient({co});
  for (const auto& site : sites)
    ASSERT_TRUE(client.process().WaitLine(Stream::kOut, "[" + site.domain + "] 隧道启动成功"));

  for (const auto& site : sites) {
    const std::string at = site.domain + ":" + std::to_string(https_port);
    Process curl("curl " + site.domain,
                 {CURL_PATH, "-sS", "--max-time", "15", "--cacert", site.cert, "--resolve", at + ":127.0.0.1",
                  "https://" + at + "/"});
    Watch(curl);
    // Longer than curl's own limit of 15 seconds, so a stalled transfer normally ends with curl's
    // error and not with this wait running out.
    auto status = curl.WaitExit(20s);
    ASSERT_TRUE(status) << site.domain;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << site.domain;
    // With -www the server answers with a status page that repeats its own command line, so the
    // port found there identifies the server. The wait is needed because curl's exit can be seen
    // before its output has been collected.
    EXPECT_TRUE(curl.WaitLine(Stream::kOut, "s_server -accept 127.0.0.1:" + std::to_string(site.port), 5s))
        << site.domain << " was not answered by its own server";
  }
}

TEST_F(EndToEnd, TcpmuxRouterConnectsThroughHttpConnect) {
  LocalService echo(ServiceKind::kEcho);
  ServerOptions so;
  so.tcpmux_connect = true;
  auto& server = StartServer(so);
  const auto mux_port = server.Port(kTcpmuxPortKey);
  ASSERT_NE(mux_port, 0) << "no tcpmux port in the ready line";
  ClientOptions co;
  co.server_port = server.bind_port();
  co.proxies = {"[[proxies]]\nname = \"muxed\"\ntype = \"tcpmux\"\nmultiplexer = \"httpconnect\"\n"
                "localIP = \"127.0.0.1\"\nlocalPort = " + std::to_string(echo.port()) +
                "\ncustomDomains = [\"mux.example.test\"]\n"};
  auto& client = StartClient({co});
  ASSERT_TRUE(client.process().WaitLine(Stream::kOut, "[muxed] 隧道启动成功"));

  auto s = Socket::Connect(mux_port);
  ASSERT_TRUE(s);
  // The host in the CONNECT target is the one in customDomains; the port 443 is only part of the
  // target and is not where the echo service listens.
  ASSERT_TRUE(s->SendAll("CONNECT mux.example.test:443 HTTP/1.1\r\nHost: mux.example.test:443\r\n\r\n"));
  auto status = s->ReadLine();
  ASSERT_TRUE(status);
  // The leading space ties the match to the status code after the HTTP version, without fixing the
  // version or the reason text.
  EXPECT_NE(status->find(" 200"), std::string::npos) << *status;
  // Reads the rest of the answer's head up to its blank line. Header lines left unread would be
  // taken for echoed data by the round trip below.
  for (auto line = s->ReadLine(); line && !line->empty(); line = s->ReadLine()) {
  }
  // 100000 bytes are more than the echo service's buffer of 65536, so the payload needs at least
  // two reads there. An empty result means success.
  EXPECT_EQ(EchoRoundTrip(*s, std::string(100000, 'm')), "");

  // An unknown host is refused, not connected somewhere.
  auto other = Socket::Connect(mux_port);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->SendAll("CONNECT nobody.example.test:443 HTTP/1.1\r\nHost: nobody.example.test:443\r\n\r\n"));
  // A line of answer is required: a connection closed without a word fails the test too.
  auto refused = other->ReadLine();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->find(" 200"), std::string::npos) << *refused;
}

}  // namespace
}  // namespace brindlow::itest
