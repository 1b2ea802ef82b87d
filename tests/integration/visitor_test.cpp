// Secret tunnels reached from another client: an owner and a visitor, each a real
// `ryxc run` process, through one ryxs; curl goes in at the visitor's local port and
// comes out at a web server behind the owner.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <string>

#include "support/curl.h"
#include "support/fixture.h"
#include "support/platform.h"

namespace brindlow::itest {
namespace {

// Used by the owner and by each visitor that presents the right key; the wrong_secret case differs
// from it on purpose.
constexpr const char* kSecret = "shared-secret";

// The table names no remote port: the tests reach this service through a visitor's local port.
// Only bob is listed as allowed, which the refusal cases rely on. The owner runs with user alice,
// so the server logs the proxy as alice.secret-web.
std::string SecretWebProxy(std::uint16_t local_port) {
  return "[[proxies]]\n"
         "name = \"secret-web\"\n"
         "type = \"stcp\"\n"
         "secretKey = \"" + std::string(kSecret) + "\"\n"
         "allowUsers = [\"bob\"]\n"
         "localIP = \"127.0.0.1\"\n"
         "localPort = " + std::to_string(local_port) + "\n"
         "transport.useEncryption = true\n"
         "transport.useCompression = true\n";
}

// serverUser and serverName together point at alice.secret-web. Encryption and compression are
// switched on as in SecretWebProxy, so a page that comes through has crossed both layers. The
// secret is a parameter so that a case can present a wrong one.
std::string StcpVisitor(const std::string& secret, std::uint16_t bind_port) {
  return "[[visitors]]\n"
         "name = \"web-visitor\"\n"
         "type = \"stcp\"\n"
         "serverUser = \"alice\"\n"
         "serverName = \"secret-web\"\n"
         "secretKey = \"" + secret + "\"\n"
         "bindAddr = \"127.0.0.1\"\n"
         "bindPort = " + std::to_string(bind_port) + "\n"
         "transport.useEncryption = true\n"
         "transport.useCompression = true\n";
}

struct VisitCase {
  const char* name;
  const char* user;
  const char* secret;
  // Otherwise it is the exact text expected in the visitor's log after "start new visitor
  // connection error: ".
  const char* refusal;  // empty: the page comes through
};

void PrintTo(const VisitCase& c, std::ostream* os) { *os << c.name; }

class StcpVisit : public EndToEnd, public testing::WithParamInterface<VisitCase> {};

// A refused visitor still starts and still opens its local port, so the start checks hold for
// every case. The refusal shows only once curl connects: no HTTP answer, the reason in the
// visitor's log, and no connection at the owner's service.
TEST_P(StcpVisit, ReachesTheOwnersServiceOrIsRefusedWithTheReason) {
  const auto& c = GetParam();
  LocalService site(ServiceKind::kHttpLabel, "behind-owner");
  auto& server = StartServer({});

  ClientOptions owner;
  owner.server_port = server.bind_port();
  owner.extra = "user = \"alice\"\n";
  owner.proxies = {SecretWebProxy(site.port())};
  StartClient({owner}, "owner");
  // The visitor starts only after this, so that a refusal is about the key or the user and not
  // about a proxy that is not there yet.
  ASSERT_TRUE(server.process().WaitLine(Stream::kOut, "\"name\":\"alice.secret-web\""))
      << "the secret proxy was not registered";

  const auto port = FreePort();
  ClientOptions visitor;
  visitor.server_port = server.bind_port();
  visitor.extra = "user = \"" + std::string(c.user) + "\"\n";
  // The visitor's table goes in through the same list as proxy tables.
  visitor.proxies = {StcpVisitor(c.secret, port)};
  auto& v = StartClient({visitor}, "visitor");
  ASSERT_TRUE(v.process().WaitLine(Stream::kOut, "start visitor success")) << "the visitor did not start";
  ASSERT_TRUE(WaitListening(port));

  auto answer = Curl(dir_, {"http://127.0.0.1:" + std::to_string(port) + "/"});
  if (std::string(c.refusal).empty()) {
    EXPECT_EQ(answer.status, 200) << answer.error;
    // The label identifies the page as coming from this test's service behind the owner, which a
    // bare status 200 would not show.
    EXPECT_NE(answer.body.find("behind-owner"), std::string::npos) << answer.body;
  } else {
    EXPECT_EQ(answer.status, 0) << "a refused visitor got an answer: " << answer.body;
    const std::string warning = "start new visitor connection error: " + std::string(c.refusal);
    EXPECT_TRUE(v.process().WaitLine(Stream::kOut, warning)) << "no warning: " << warning;
    // Checked after the warning has been waited for, so the refusal has already happened when the
    // connections are counted.
    EXPECT_EQ(site.Accepted(), 0u) << "a refused visitor reached the service";
  }
}

// Each refusal breaks one condition alone: bob is allowed but brings the wrong key, carol brings
// the right key but is not in allowUsers. That way the expected reason can come from one check
// only.
INSTANTIATE_TEST_SUITE_P(
    Visitors, StcpVisit,
    testing::Values(
        VisitCase{"allowed_user", "bob", kSecret, ""},
        VisitCase{"wrong_secret", "bob", "not-the-secret",
                  "visitor connection refused: invalid sign key for proxy [alice.secret-web]"},
        VisitCase{"user_not_allowed", "carol", kSecret,
                  "visitor connection refused: user [carol] is not allowed to visit proxy [alice.secret-web]"}),
    [](const testing::TestParamInfo<VisitCase>& i) { return std::string(i.param.name); });

class StcpVisitRestart : public EndToEnd {};

// One owner and one visitor stay running while the server under them is killed and started again.
// The same curl request is made before and after, on the same local port.
TEST_F(StcpVisitRestart, TheVisitorWorksAgainAfterTheServerIsKilledAndRestarted) {
  LocalService site(ServiceKind::kHttpLabel, "behind-owner");
  auto& server = StartServer({});
  ClientOptions owner;
  owner.server_port = server.bind_port();
  owner.extra = "user = \"alice\"\n";
  owner.proxies = {SecretWebProxy(site.port())};
  auto& o = StartClient({owner}, "owner");
  const auto port = FreePort();
  ClientOptions visitor;
  visitor.server_port = server.bind_port();
  visitor.extra = "user = \"bob\"\n";
  visitor.proxies = {StcpVisitor(kSecret, port)};
  auto& v = StartClient({visitor}, "visitor");
  ASSERT_TRUE(server.process().WaitLine(Stream::kOut, "\"name\":\"alice.secret-web\""));
  ASSERT_TRUE(v.process().WaitLine(Stream::kOut, "start visitor success"));
  // Shows that the path worked before the kill, so a failure further down belongs to the restart.
  auto before = Curl(dir_, {"http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_EQ(before.status, 200) << before.error;

  server.Kill();
  server.Restart();
  // Both clients log in again; the visitor of the new session binds the same port.
  ASSERT_TRUE(o.process().WaitCount(Stream::kOut, "已登录服务端", 2, 60s)) << "the owner did not log in again";
  // The first start already left one such line in the log, so only a count of 2 proves a second
  // start.
  ASSERT_TRUE(v.process().WaitCount(Stream::kOut, "start visitor success", 2, 60s)) << "the visitor did not start again";
  ASSERT_TRUE(server.process().WaitLine(Stream::kOut, "\"name\":\"alice.secret-web\""));
  auto after = Curl(dir_, {"http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(after.status, 200) << after.error;
  EXPECT_NE(after.body.find("behind-owner"), std::string::npos) << after.body;
}

// The desktop runtime without a window: `ryxc login` fetches the account's
// configuration from brindlow-platform, visitor included, and runs it.
class SignedInVisitor : public EndToEnd {
 protected:
  Platform platform_{dir_};
  std::vector<std::unique_ptr<Process>> logins_;  // after platform_: they end first
};

// Proxy and visitor belong to one account and run in one client process. The visitor names no
// serverUser, and the tunnel it must find is registered as alice.secret, under the account's own
// name.
TEST_F(SignedInVisitor, AVisitorFromTheFetchedConfigurationReachesTheAccountsSecretTunnel) {
  LocalService site(ServiceKind::kHttpLabel, "secret-site");
  const auto port = FreePort();
  const std::string proxy = "[[proxies]]\nname = \"secret\"\ntype = \"stcp\"\nsecretKey = \"" +
                            std::string(kSecret) + "\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
                            std::to_string(site.port()) + "\n";
  const std::string visitor = "[[visitors]]\nname = \"door\"\ntype = \"stcp\"\nserverName = \"secret\"\n"
                              "secretKey = \"" + std::string(kSecret) + "\"\nbindAddr = \"127.0.0.1\"\nbindPort = " +
                              std::to_string(port) + "\n";
  platform_.AddAccount("alice", "Pw-alice-7391", {proxy, visitor});
  platform_.Start();
  Watch(platform_.process());
  ASSERT_TRUE(platform_.ready()) << platform_.process().Tail();
  {
    // The login command line carries no password, so the process has to be created inside this
    // block, while the variable is set.
    ScopedEnv pw("RYXC_PASSWORD", "Pw-alice-7391");
    logins_.push_back(std::make_unique<Process>(
        "ryxc login", std::vector<std::string>{RYXC_PATH, "login", "--endpoint", platform_.endpoint(), "--ca-file",
                                               platform_.ca_file(), "--account", "alice"}));
    Watch(*logins_.back());
  }
  // Registration is read from the platform's output, not from a server the test starts itself. The
  // 45 seconds cover login, fetching the configuration and starting the tunnel.
  ASSERT_TRUE(platform_.process().WaitLine(Stream::kOut, "\"name\":\"alice.secret\"", 45s))
      << "the secret tunnel was not registered";
  ASSERT_TRUE(WaitListening(port, 45s)) << "the visitor opened no port";
  auto answer = Curl(dir_, {"http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_NE(answer.body.find("secret-site"), std::string::npos) << answer.body;
}

// True once nothing listens on the port any more (it can be bound again), within `limit`.
bool WaitPortFree(std::uint16_t port, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right when the system time is changed. With a limit of zero
  // the loop is not entered and the answer is false, even for a free port.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A new socket for each try, because one that has been bound cannot be bound again.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connections of the past may linger in TIME_WAIT; only a listener keeps the bind out.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is bound but never listens, and it is closed before the result is used, so the
    // probe does not hold the port itself.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The account changes twice while the login process keeps running: the visitor is added, then
// removed. Its port must open and close again, while the proxy, present in all three
// configurations, must not be closed at any point.
TEST_F(SignedInVisitor, AnAccountEditAddsAndRemovesAVisitorWithoutTouchingTheTunnels) {
  LocalService site(ServiceKind::kHttpLabel, "secret-site");
  const auto port = FreePort();
  const std::string proxy = "[[proxies]]\nname = \"secret\"\ntype = \"stcp\"\nsecretKey = \"" +
                            std::string(kSecret) + "\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
                            std::to_string(site.port()) + "\n";
  const std::string visitor = "[[visitors]]\nname = \"door\"\ntype = \"stcp\"\nserverName = \"secret\"\n"
                              "secretKey = \"" + std::string(kSecret) + "\"\nbindAddr = \"127.0.0.1\"\nbindPort = " +
                              std::to_string(port) + "\n";
  // Starts without the visitor, so that the port opening later can be credited to the edit.
  platform_.AddAccount("alice", "Pw-alice-7391", {proxy});
  platform_.Start();
  Watch(platform_.process());
  ASSERT_TRUE(platform_.ready()) << platform_.process().Tail();
  {
    ScopedEnv pw("RYXC_PASSWORD", "Pw-alice-7391");
    logins_.push_back(std::make_unique<Process>(
        "ryxc login", std::vector<std::string>{RYXC_PATH, "login", "--endpoint", platform_.endpoint(), "--ca-file",
                                               platform_.ca_file(), "--account", "alice"}));
    Watch(*logins_.back());
  }
  ASSERT_TRUE(platform_.process().WaitLine(Stream::kOut, "\"name\":\"alice.secret\"", 45s));

  // Each call passes the account's whole list, not a difference: the proxy is repeated here to
  // keep it, and the later call drops the visitor by leaving it out.
  platform_.SetTunnels("alice", {proxy, visitor});
  ASSERT_TRUE(WaitListening(port, 45s)) << "the added visitor opened no port";
  auto answer = Curl(dir_, {"http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(answer.status, 200) << answer.error;

  platform_.SetTunnels("alice", {proxy});
  EXPECT_TRUE(WaitPortFree(port, 45s)) << "the removed visitor still listens";
  // The tunnel itself was never withdrawn by either edit.
  EXPECT_EQ(platform_.process().Count(Stream::kOut, "\"event\":\"proxy_closed\""), 0u);
}

class SudpVisit : public EndToEnd {
 protected:
  // A peer process shown with the others when the test fails.
  Process& Run(const std::string& name, const std::vector<std::string>& argv) {
    procs_.push_back(std::make_unique<Process>(name, argv));
    Watch(*procs_.back());
    return *procs_.back();
  }
  // Held by pointer so that the references Run returns stay valid when the vector grows.
  std::vector<std::unique_ptr<Process>> procs_;
};

TEST_F(SudpVisit, DnsQueriesThroughTheVisitorsPortReachTheOwnersResolver) {
  const auto dns_port = FreeUdpPort();
  Run("dnsmasq", {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                              "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(dns_port),
                              "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
                              "--address=/example.test/10.9.8.7"});
  auto& server = StartServer({});
  ClientOptions owner;
  owner.server_port = server.bind_port();
  owner.extra = "user = \"alice\"\n";
  owner.proxies = {"[[proxies]]\nname = \"dns\"\ntype = \"sudp\"\nsecretKey = \"" + std::string(kSecret) +
                   "\"\nallowUsers = [\"bob\"]\nlocalIP = \"127.0.0.1\"\nlocalPort = " + std::to_string(dns_port) +
                   "\ntransport.useEncryption = true\n"};
  StartClient({owner}, "owner");
  ASSERT_TRUE(server.process().WaitLine(Stream::kOut, "\"name\":\"alice.dns\"")) << "the sudp proxy was not registered";

  const auto port = FreeUdpPort();
  ClientOptions visitor;
  visitor.server_port = server.bind_port();
  visitor.extra = "user = \"bob\"\n";
  visitor.proxies = {"[[visitors]]\nname = \"dns-visitor\"\ntype = \"sudp\"\nserverUser = \"alice\"\n"
                     "serverName = \"dns\"\nsecretKey = \"" + std::string(kSecret) +
                     "\"\nbindAddr = \"127.0.0.1\"\nbindPort = " + std::to_string(port) +
                     "\ntransport.useEncryption = true\n"};
  auto& v = StartClient({visitor}, "visitor");
  // Read from the log, since a UDP port accepts no connection that could show it is open.
  ASSERT_TRUE(v.process().WaitLine(Stream::kOut, "sudp start to work, listen on 127.0.0.1:" + std::to_string(port)));

  // The first datagram opens the visitor's server connection; dig asks again after 2 s
  // if that one is lost on the way. 50 names, every one answered.
  constexpr int kQueries = 50;
  std::string batch;
  for (int i = 0; i < kQueries; ++i) batch += "host" + std::to_string(i) + ".example.test A\n";
  const auto batch_file = dir_.Write("sudp-queries.txt", batch);
  // The options +notcp and +ignore keep dig on UDP, even for a truncated answer, so no query can
  // go around the datagram path.
  auto& dig = Run("dig", {"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(port), "+notcp", "+ignore", "+tries=3",
                      "+timeout=2", "+noall", "+answer", "-f", batch_file});
  ASSERT_TRUE(dig.WaitExit(120s).has_value()) << "dig did not finish";
  std::size_t answered = 0;
  // Adds 1 for each line holding the address and 0 for others. dig prints only answer sections
  // here, and each name has one address, so 50 answered queries give 50 lines.
  for (const auto& line : dig.Lines(Stream::kOut)) answered += line.find("10.9.8.7") != std::string::npos;
  EXPECT_EQ(answered, static_cast<std::size_t>(kQueries));
}

}  // namespace
}  // namespace brindlow::itest
