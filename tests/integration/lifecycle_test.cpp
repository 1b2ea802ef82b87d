// `ryxc run` as a process: command line and configuration errors, stop signals,
// loginFailExit, several files, a server killed and restarted, a silent server, a
// server port that accepts and never answers.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/asio.h"
#include "msg/io.h"
#include "net/tcp.h"
#include "support/fixture.h"

namespace brindlow::itest {
namespace {

int ExitCode(std::optional<int> status) {
  if (!status) return -1000;  // still running
  if (WIFSIGNALED(*status)) return -WTERMSIG(*status);
  return WEXITSTATUS(*status);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// ---- command line

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  Stream stream;
  const char* says;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class RunCommandLine : public EndToEnd, public testing::WithParamInterface<UsageCase> {};

TEST_P(RunCommandLine, TellsWhatIsWrong) {
  const auto& c = GetParam();
  std::vector<std::string> argv{RyxcPath()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Process p("ryxc", argv);
  Watch(p);
  EXPECT_EQ(ExitCode(p.WaitExit()), c.exit_code);
  EXPECT_TRUE(p.WaitLine(c.stream, c.says, 5s)) << "expected \"" << c.says << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Usage, RunCommandLine,
    testing::Values(UsageCase{"help", {"--help"}, 0, Stream::kOut, "run"},
                    UsageCase{"run_help", {"run", "--help"}, 0, Stream::kOut, "-c,--config"},
                    UsageCase{"no_subcommand", {}, 2, Stream::kErr, "A subcommand is required"},
                    UsageCase{"no_file", {"run"}, 2, Stream::kErr, "--config is required"},
                    UsageCase{"two_files_one_flag", {"run", "-c", "a.toml", "b.toml"}, 2, Stream::kErr,
                              "b.toml"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// ---- configuration errors: nothing is started, not even for the valid files.

struct ConfigErrorCase {
  const char* name;
  const char* second_file;  // nullptr: the file does not exist
  const char* says;
};

void PrintTo(const ConfigErrorCase& c, std::ostream* os) { *os << c.name; }

class RunConfigErrors : public EndToEnd, public testing::WithParamInterface<ConfigErrorCase> {};

TEST_P(RunConfigErrors, ExitBeforeDialling) {
  const auto& c = GetParam();
  LocalService would_be_server(ServiceKind::kEcho);
  ClientOptions good;
  good.server_port = would_be_server.port();
  const std::string first = dir_.Write("good.toml", ClientConfigText(good));
  const std::string second = c.second_file ? dir_.Write("bad.toml", c.second_file) : dir_.Path("missing.toml");
  Process p("ryxc", {RyxcPath(), "run", "-c", first, "-c", second});
  Watch(p);
  EXPECT_EQ(ExitCode(p.WaitExit()), 1);
  EXPECT_TRUE(p.WaitLine(Stream::kErr, c.says, 5s)) << "expected \"" << c.says << "\"";
  EXPECT_EQ(would_be_server.Accepted(), 0u) << "a service started despite the invalid file";
}

INSTANTIATE_TEST_SUITE_P(
    Files, RunConfigErrors,
    testing::Values(ConfigErrorCase{"missing", nullptr, "No such file or directory"},
                    ConfigErrorCase{"unknown_key", "serverAddr = \"127.0.0.1\"\nnoSuchSetting = 1\n", "noSuchSetting"},
                    ConfigErrorCase{"bad_proxy_type",
                                    "serverAddr = \"127.0.0.1\"\n[[proxies]]\nname = \"x\"\ntype = \"nope\"\n", "nope"}),
    [](const testing::TestParamInfo<ConfigErrorCase>& info) { return std::string(info.param.name); });

// ---- stop signals

class StopSignal : public EndToEnd, public testing::WithParamInterface<int> {};

TEST_P(StopSignal, ClosesTheTunnelAndExitsZero) {
  LocalService echo(ServiceKind::kEcho);
  auto& server = StartServer({});
  ClientOptions co;
  co.server_port = server.bind_port();
  co.proxies = {TcpProxy("echo", echo.port())};
  auto& client = StartClient({co});
  const auto remote = server.WaitProxyStarted("echo");
  ASSERT_NE(remote, 0);
  ASSERT_TRUE(WaitEcho(remote));
  // A user connection open through the tunnel does not hold the stop up.
  auto open = Socket::Connect(remote);
  ASSERT_TRUE(open);
  ASSERT_EQ(EchoRoundTrip(*open, "still here"), "");

  client.process().Signal(GetParam());
  EXPECT_EQ(ExitCode(client.process().WaitExit(15s)), 0);
  // The server saw the session end and dropped the proxy.
  EXPECT_TRUE(server.process().WaitLine(Stream::kOut, "\"event\":\"proxy_closed\"", 10s));
  EXPECT_TRUE(open->WaitClosed(10s));
  EXPECT_TRUE(echo.WaitOpen(0, 10s));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// ---- a hand-made server: it accepts every login and then says nothing, or holds the
// logins until released and then refuses them with a text.

class FakeServer {
 public:
  explicit FakeServer(std::string refusal = "") : refusal_(std::move(refusal)) {
    auto l = net::TcpListener::Listen(io_.get_executor(), "127.0.0.1", 0);
    if (!l.ok()) throw std::runtime_error(l.error().text());
    listener_.emplace(std::move(l).value());
    port_ = listener_->Port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closing everything leaves the io_context without work, and its thread ends.
  ~FakeServer() {
    asio::post(io_, [this] {
      listener_->Close();
      release_.cancel();
      for (auto& c : conns_) c->Close();
    });
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Answers the held logins, and every later one at once.
  void Release() {
    asio::post(io_, [this] {
      released_ = true;
      release_.cancel();
    });
  }
  // The run IDs of the logins received so far.
  bool WaitLogins(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return run_ids_.size() >= n; });
  }
  std::vector<std::string> RunIDs() {
    std::lock_guard lock(mu_);
    return run_ids_;
  }
  static constexpr const char* kRunID = "silent-run-1";

 private:
  Awaitable<void> Accept() {
    for (;;) {
      auto accept = listener_->Accept();
      auto c = co_await std::move(accept);
      if (!c.ok()) co_return;
      asio::co_spawn(io_, Answer(std::move(c).value()), asio::detached);
    }
  }
  Awaitable<void> Answer(net::ConnPtr c) {
    msg::Login login;
    auto read = msg::ReadMsgInto(*c, login);
    const Error read_err = co_await std::move(read);
    if (read_err) co_return;
    {
      std::lock_guard lock(mu_);
      run_ids_.push_back(login.RunID);
      cv_.notify_all();
    }
    msg::LoginResp resp;
    resp.Version = "1.4.1";
    if (refusal_.empty()) {
      resp.RunID = kRunID;
    } else {
      resp.Error = refusal_;
      if (!released_) {
        auto wait = release_.async_wait(kUseTuple);
        co_await std::move(wait);  // ends when Release cancels the timer
      }
    }
    const msg::Message out{resp};
    auto write = msg::WriteMsg(*c, out);
    const Error write_err = co_await std::move(write);
    if (write_err) co_return;
    conns_.push_back(std::move(c));  // kept open, never read again, never written
  }

  std::string refusal_;
  asio::io_context io_{1};
  asio::steady_timer release_{io_, asio::steady_timer::time_point::max()};
  bool released_ = false;
  std::optional<net::TcpListener> listener_;
  std::uint16_t port_ = 0;
  std::vector<net::ConnPtr> conns_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> run_ids_;
};

// ---- loginFailExit

TEST_F(EndToEnd, RefusedFirstLoginEndsTheRunWithStatusOne) {
  auto& server = StartServer({});
  ClientOptions co;
  co.server_port = server.bind_port();
  co.token = "not-the-server-token";  // loginFailExit is on by default
  auto& client = StartClient({co});
  EXPECT_EQ(ExitCode(client.process().WaitExit(20s)), 1);
  auto line = client.process().WaitLine(Stream::kErr, "login to the server failed: ", 5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("login to the server failed: ", 0), 0u) << *line;
  const std::string tail = ". With loginFailExit enabled, no additional retries will be attempted";
  ASSERT_GE(line->size(), tail.size());
  EXPECT_EQ(line->substr(line->size() - tail.size()), tail) << *line;
  EXPECT_EQ(client.process().Count(Stream::kOut, "正在连接服务端"), 1u) << "one attempt only";
}

TEST_F(EndToEnd, ANodeGivingUpEndsTheWholeRun) {
  LocalService echo(ServiceKind::kEcho);
  auto& server = StartServer({});
  FakeServer refusing("login refused: for this test");
  ClientOptions good, refused;
  good.server_port = server.bind_port();
  good.proxies = {TcpProxy("good", echo.port())};
  refused.server_port = refusing.port();
  refused.tcp_mux = false;
  // The refusal is held until the other node runs a tunnel; it is closed on the way out.
  auto& client = StartClient({good, refused});
  const auto remote = server.WaitProxyStarted("good");
  ASSERT_NE(remote, 0);
  ASSERT_TRUE(WaitEcho(remote));
  refusing.Release();
  EXPECT_EQ(ExitCode(client.process().WaitExit(20s)), 1);
  EXPECT_TRUE(client.process().WaitLine(Stream::kErr,
                                        "login to the server failed: login refused: for this test. With loginFailExit "
                                        "enabled, no additional retries will be attempted",
                                        5s));
  EXPECT_TRUE(server.process().WaitLine(Stream::kOut, "\"event\":\"proxy_closed\"", 10s))
      << "the running node was left registered";
}

TEST_F(EndToEnd, WithoutLoginFailExitARefusedLoginIsRetried) {
  auto& server = StartServer({});
  ClientOptions co;
  co.server_port = server.bind_port();
  co.token = "not-the-server-token";
  co.login_fail_exit = false;
  auto& client = StartClient({co});
  // The second attempt comes about 2 s after the first.
  EXPECT_TRUE(client.process().WaitCount(Stream::kOut, "连接服务端失败", 2, 20s));
  EXPECT_TRUE(client.process().Running());
  client.process().Signal(SIGTERM);
  EXPECT_EQ(ExitCode(client.process().WaitExit(15s)), 0);
}

// Colour is allowed by the configuration, but standard output is a pipe here: the lines
// must reach it without escape codes.
TEST_F(EndToEnd, ConsoleLogIntoAPipeCarriesNoColourCodes) {
  LocalService echo(ServiceKind::kEcho);
  auto& server = StartServer({});
  ClientOptions co;
  co.server_port = server.bind_port();
  co.disable_print_color = false;
  co.proxies = {TcpProxy("echo", echo.port())};
  auto& client = StartClient({co});
  ASSERT_NE(server.WaitProxyStarted("echo"), 0);
  ASSERT_TRUE(client.process().WaitLine(Stream::kOut, "[echo] 隧道启动成功"));
  EXPECT_EQ(client.process().Count(Stream::kOut, "\x1b["), 0u) << client.process().Tail();
}

// ---- several files: one service per file, the first file's log settings

TEST_F(EndToEnd, OneServicePerFileAndTheFirstFileLogs) {
  LocalService echo_a(ServiceKind::kEcho), echo_b(ServiceKind::kEcho);
  auto& server_a = StartServer({}, "ryxs-a");
  ServerOptions sb;
  sb.tcp_mux = false;
  auto& server_b = StartServer(sb, "ryxs-b");
  const std::string log_file = dir_.Path("logs/ryxc.log");
  ClientOptions a, b;
  a.server_port = server_a.bind_port();
  a.log_to = log_file;
  a.proxies = {TcpProxy("a", echo_a.port())};
  b.server_port = server_b.bind_port();
  b.tcp_mux = false;
  b.proxies = {TcpProxy("b", echo_b.port())};
  auto& client = StartClient({a, b});

  const auto remote_a = server_a.WaitProxyStarted("a");
  const auto remote_b = server_b.WaitProxyStarted("b");
  ASSERT_NE(remote_a, 0);
  ASSERT_NE(remote_b, 0);
  EXPECT_TRUE(WaitEcho(remote_a));
  EXPECT_TRUE(WaitEcho(remote_b));
  // Both sessions log to the first file's destination, none to the console.
  std::string log;
  for (int i = 0; i < 100 && log.find("[b] 隧道启动成功") == std::string::npos; ++i) {
    log = Slurp(log_file);
    if (log.find("[a] 隧道启动成功") != std::string::npos && log.find("[b] 隧道启动成功") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);  // a file has no event to wait on
  }
  EXPECT_NE(log.find("[a] 隧道启动成功"), std::string::npos) << log;
  EXPECT_NE(log.find("[b] 隧道启动成功"), std::string::npos) << log;
  EXPECT_EQ(client.process().Count(Stream::kOut, "已登录服务端"), 0u) << Joined(client.process().Lines(Stream::kOut));
  EXPECT_TRUE(client.process().WaitLine(Stream::kErr, "the log settings of " + client.files()[1] + " are not used", 1s));

  client.process().Signal(SIGTERM);
  EXPECT_EQ(ExitCode(client.process().WaitExit(15s)), 0);
}

// ---- the server killed during a transfer and started again on the same port

struct KillCase {
  const char* name;
  const char* protocol;
  bool mux;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class ServerKilled : public EndToEnd, public testing::WithParamInterface<KillCase> {};

TEST_P(ServerKilled, ClientLogsInAgainWithItsRunIDAndLeaksNothing) {
  const auto& c = GetParam();
  const bool mux = c.mux;
  const bool quic = std::string(c.protocol) == "quic";
  LocalService echo(ServiceKind::kEcho);
  auto [cert, key] = WriteLocalhostCert(dir_);
  ServerOptions so;
  so.tcp_mux = mux;
  so.quic = quic;
  so.kcp = std::string(c.protocol) == "kcp";
  so.cert_file = cert;
  so.key_file = key;
  auto& server = StartServer(so);
  ClientOptions co;
  co.server_port = server.PortFor(c.protocol);
  co.protocol = c.protocol;
  co.tls = quic;  // QUIC is TLS: the client trusts the server's certificate
  co.ca_file = cert;
  co.tcp_mux = mux;
  co.login_fail_exit = true;  // only the first login may give up
  co.pool_count = 0;          // work connections only on demand: a steady descriptor count
  co.proxies = {TcpProxy("echo", echo.port())};
  auto& client = StartClient({co});
  auto remote = server.WaitProxyStarted("echo");
  ASSERT_NE(remote, 0);
  ASSERT_TRUE(WaitEcho(remote));
  ASSERT_TRUE(echo.WaitOpen(0));
  const std::size_t fds_before = client.process().OpenDescriptors();

  // A transfer in flight: several connections with bytes on their way.
  std::vector<Socket> users;
  for (int i = 0; i < 3; ++i) {
    auto s = Socket::Connect(remote);
    ASSERT_TRUE(s);
    ASSERT_EQ(EchoRoundTrip(*s, std::string(64 * 1024, static_cast<char>('a' + i))), "");
    ASSERT_TRUE(s->SendAll(std::string(256 * 1024, 'x')));  // not read back
    users.push_back(std::move(*s));
  }
  ASSERT_EQ(echo.Open(), 3u);

  server.Kill();
  for (auto& u : users) EXPECT_TRUE(u.WaitClosed(10s)) << "user side left open";
  // ryxc ends the local side of each affected connection: no hang, nothing half open.
  EXPECT_TRUE(echo.WaitOpen(0, 15s)) << echo.Open() << " local connections still open";
  users.clear();

  server.Restart();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.process().WaitCount(Stream::kOut, "已登录服务端", 2, 40s)) << "no second login";
  // The reconnect waits never exceed 20 s plus 10 % jitter: the next attempt after the
  // server is back comes within that, however long it was away.
  const auto relogin = std::chrono::steady_clock::now() - back;
  EXPECT_LE(relogin, 22s) << "logged in again only after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(relogin).count() << " ms";
  const auto ids = client.RunIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_FALSE(ids[0].empty());
  EXPECT_EQ(ids[1], ids[0]) << "the client came back with another run ID";
  remote = server.WaitProxyStarted("echo");
  ASSERT_NE(remote, 0);
  EXPECT_TRUE(WaitEcho(remote)) << "the tunnel does not carry traffic after the restart";
  EXPECT_TRUE(echo.WaitOpen(0));

  // Back to the descriptors of the first session: no socket, timer or pipe left over.
  // At most as many: the first count may have caught a connection still being opened.
  std::size_t fds_after = 0;
  for (int i = 0; i < 100; ++i) {
    fds_after = client.process().OpenDescriptors();
    if (fds_after <= fds_before) break;
    std::this_thread::sleep_for(100ms);  // closes finish asynchronously; /proc has no event
  }
  EXPECT_LE(fds_after, fds_before);
  EXPECT_TRUE(client.process().Running());
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerKilled,
                         // No KCP row yet: a KCP client learns that the server is gone only
                         // from an ICMP answer to a datagram it sends, or from yamux's keep-alive
                         // (30 s) when it has nothing to send; on a loaded machine the detection
                         // has taken longer than the bounds below (15 s, 22 s), so the row failed
                         // one run in three there.
                         testing::Values(KillCase{"mux", "tcp", true}, KillCase{"nomux", "tcp", false},
                                         KillCase{"quic", "quic", true}),
                         [](const testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// ---- a server port that accepts and never answers

// A stopped server behind a listening port, a captive portal, a wrong port: every
// login attempt gives up after transport.dialServerTimeout, says so, closes its
// connection and is retried. (The heartbeat test's silent server answers the login,
// so it never holds a connection set-up.)
struct NoAnswerCase {
  const char* name;
  const char* protocol;
  bool tls, mux;
  const char* stuck_at;  // the dial step that waits
};

void PrintTo(const NoAnswerCase& c, std::ostream* os) { *os << c.name; }

class NoAnswer : public EndToEnd, public testing::WithParamInterface<NoAnswerCase> {};

TEST_P(NoAnswer, EachLoginGivesUpAfterTheDialTimeoutAndIsRetried) {
  const auto& c = GetParam();
  LocalService silent(ServiceKind::kSilent);
  ClientOptions co;
  co.server_port = silent.port();
  co.protocol = c.protocol;
  co.tls = c.tls;
  co.tls_marker = c.tls;
  co.tcp_mux = c.mux;
  co.login_fail_exit = false;
  co.extra = "transport.dialServerTimeout = 1\n";
  auto& client = StartClient({co});
  const std::string says = "连接服务端失败：dial 127.0.0.1:" + std::to_string(silent.port()) + ": the " +
                           c.stuck_at + " step did not finish within 1s: i/o timeout，稍后自动重试";
  EXPECT_TRUE(client.process().WaitLine(Stream::kOut, says, 10s)) << "expected \"" << says << "\"";
  // The retry (after about 2 s) finds the first attempt's connection closed.
  ASSERT_TRUE(silent.WaitAccepted(2, 15s));
  EXPECT_TRUE(silent.WaitOpen(1, 5s)) << silent.Open() << " connections open";
  EXPECT_TRUE(client.process().Running()) << "the run ended";
}

INSTANTIATE_TEST_SUITE_P(
    Transports, NoAnswer,
    testing::Values(NoAnswerCase{"tls_mux", "tcp", true, true, "tls"},
                    NoAnswerCase{"tls", "tcp", true, false, "tls"},
                    NoAnswerCase{"websocket", "websocket", false, true, "websocket"},
                    NoAnswerCase{"wss", "wss", false, true, "tls"}),
    [](const testing::TestParamInfo<NoAnswerCase>& info) { return std::string(info.param.name); });

// ---- heartbeat

TEST_F(EndToEnd, SilentServerEndsTheSessionByHeartbeatTimeout) {
  FakeServer server;
  ClientOptions co;
  co.server_port = server.port();
  co.tcp_mux = false;
  co.heartbeat_interval = 1;
  co.heartbeat_timeout = 2;
  auto& client = StartClient({co});
  ASSERT_TRUE(server.WaitLogins(1, 20s));
  EXPECT_TRUE(client.process().WaitLine(Stream::kOut, "heartbeat timeout", 20s));
  // The lost session is replaced by a new login carrying the run ID of the first.
  ASSERT_TRUE(server.WaitLogins(2, 20s));
  const auto ids = server.RunIDs();
  EXPECT_EQ(ids[0], "");
  EXPECT_EQ(ids[1], FakeServer::kRunID);
}

}  // namespace
}  // namespace brindlow::itest
