// `ryxc login` signed in to a real brindlow-platform: tunnels come online and carry
// traffic, an edit of the account adds a tunnel without touching open connections,
// refusals and usage problems end with their texts and exit codes, guesses by others
// leave a running sign-in alone, a stop signal ends the run cleanly, and the password
// shows up in no output.
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/curl.h"
#include "support/fixture.h"
#include "support/platform.h"
#include "support/terminal.h"

namespace brindlow::itest {
namespace {

constexpr const char* kAccount = "alice";
constexpr const char* kPassword = "Pw-alice-7391";
constexpr const char* kSignInRefused = "账号或密码错误，或登录已失效，请重新登录";
// Tunnels come online after a fetch, a login to the node and a status cycle (3 s).
constexpr auto kOnline = 45s;

// Output read after the exit may still be on its way from the pipe: lines are
// waited for (they come at once or the stream ends), never looked up with no wait.
constexpr auto kTail = 5s;

// After the exit: waits until both output streams have ended, so every line is read.
void WaitOutputEnd(Process& p) {
  for (Stream s : {Stream::kOut, Stream::kErr}) p.WaitLineWhere(s, [](const std::string&) { return false; }, kTail);
}

bool ExitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string ExitText(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

std::vector<std::string> LoginArgs(const Platform& platform) {
  return {RYXC_PATH,           "login",     "--endpoint", platform.endpoint(), "--ca-file",
          platform.ca_file(), "--account", kAccount};
}

class SignedIn : public EndToEnd {
 protected:
  // Adds the account with these tunnels and starts the platform.
  void StartPlatform(const std::vector<std::string>& tunnels) {
    platform_.AddAccount(kAccount, kPassword, tunnels);
    platform_.Start();
    Watch(platform_.process());
    ASSERT_TRUE(platform_.ready()) << platform_.process().Tail();
  }
  // Starts `ryxc login` for the account with the password in RYXC_PASSWORD.
  Process& Login(const std::string& password, const std::vector<std::string>& extra = {}) {
    auto argv = LoginArgs(platform_);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Start(argv, password);
  }
  // Starts the program with the password in RYXC_PASSWORD; it lives as long as the test.
  Process& Start(const std::vector<std::string>& argv, const std::string& password) {
    ScopedEnv pw("RYXC_PASSWORD", password);
    logins_.push_back(std::make_unique<Process>("ryxc login", argv));
    Watch(*logins_.back());
    return *logins_.back();
  }
  // Neither stream of the program holds the text.
  static void ExpectAbsent(Process& p, const std::string& secret) {
    for (Stream s : {Stream::kOut, Stream::kErr}) {
      for (const auto& line : p.Lines(s)) EXPECT_EQ(line.find(secret), std::string::npos) << p.name() << ": " << line;
    }
  }

  Platform platform_{dir_};
  std::vector<std::unique_ptr<Process>> logins_;  // after platform_: they end first
};

TEST_F(SignedIn, TunnelsComeOnlineAndAnAddedTunnelLeavesOpenConnectionsAlone) {
  LocalService echo_a(ServiceKind::kEcho), echo_b(ServiceKind::kEcho);
  StartPlatform({TcpTunnel("a", echo_a.port())});
  Process& login = Login(kPassword);

  const std::uint16_t port_a = platform_.WaitProxyStarted("alice.a");
  ASSERT_NE(port_a, 0);
  ASSERT_TRUE(WaitEcho(port_a));
  ASSERT_TRUE(login.WaitLine(Stream::kOut, "全部隧道在线（1 条）", kOnline));

  // A connection through the first tunnel, open across the edit.
  auto open = Socket::Connect(port_a);
  ASSERT_TRUE(open);
  ASSERT_EQ(EchoRoundTrip(*open, "before the edit"), "");
  const std::size_t accepted = echo_a.Accepted();

  platform_.SetTunnels(kAccount, {TcpTunnel("a", echo_a.port()), TcpTunnel("b", echo_b.port())});
  ASSERT_TRUE(platform_.process().WaitLine(Stream::kOut, "\"event\":\"accounts_reloaded\""));
  const std::uint16_t port_b = platform_.WaitProxyStarted("alice.b", kOnline);
  ASSERT_NE(port_b, 0);
  EXPECT_TRUE(WaitEcho(port_b));
  ASSERT_TRUE(login.WaitLine(Stream::kOut, "全部隧道在线（2 条）", kOnline));

  // The first tunnel was updated in place: the same connection carries data, the
  // local service saw no new connection, and the node never closed the tunnel.
  EXPECT_EQ(EchoRoundTrip(*open, std::string(64 * 1024, 'x')), "");
  EXPECT_EQ(echo_a.Accepted(), accepted);
  EXPECT_EQ(platform_.process().Count(Stream::kOut, "\"event\":\"proxy_closed\""), 0u);

  login.Signal(SIGTERM);
  const auto status = login.WaitExit(20s);
  EXPECT_TRUE(ExitedWith(status, 0)) << ExitText(status);
  WaitOutputEnd(login);

  // Every status line as the window shows it: time of day, level, text.
  const std::regex shown(R"(^\[\d\d:\d\d:\d\d\] \[(INFO|WARN|ERROR)\] .+)");
  const auto lines = login.Lines(Stream::kOut);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shown)) << line;
  EXPECT_NE(lines.front().find("正在认证并同步配置"), std::string::npos) << lines.front();
  ExpectAbsent(login, kPassword);
  ExpectAbsent(platform_.process(), kPassword);
}

// A tunnel of the fetched configuration that ends in a client plugin: the plugin's
// options travel with it and the file server answers through the node.
TEST_F(SignedIn, FetchedTunnelEndsInAPlugin) {
  ASSERT_STRNE(CURL_PATH, "") << "curl is not installed";
  const std::string site = dir_.Path("site");
  std::filesystem::create_directories(site);
  dir_.Write("site/hello.txt", "served by the plugin\n");
  StartPlatform({TcpTunnel("files", 1) + "[proxies.plugin]\ntype = \"static_file\"\nlocalPath = \"" + site +
                 "\"\nstripPrefix = \"pub\"\n"});
  Process& login = Login(kPassword);
  const std::uint16_t port = platform_.WaitProxyStarted("alice.files");
  ASSERT_NE(port, 0);
  ASSERT_TRUE(login.WaitLine(Stream::kOut, "全部隧道在线（1 条）", kOnline));
  const auto a = Curl(dir_, {"http://127.0.0.1:" + std::to_string(port) + "/pub/hello.txt"});
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "served by the plugin\n");
  EXPECT_EQ(Curl(dir_, {"http://127.0.0.1:" + std::to_string(port) + "/hello.txt"}).status, 404);
}

TEST_F(SignedIn, StatusJsonPrintsEveryRecordOnALineOfItsOwn) {
  LocalService echo(ServiceKind::kEcho);
  StartPlatform({TcpTunnel("web", echo.port())});
  Process& login = Login(kPassword, {"--status-json"});

  auto online = login.WaitLine(Stream::kOut, "\"state\":\"online\"", kOnline);
  ASSERT_TRUE(online);
  login.Signal(SIGINT);
  const auto status = login.WaitExit(20s);
  EXPECT_TRUE(ExitedWith(status, 0)) << ExitText(status);
  WaitOutputEnd(login);

  const auto lines = login.Lines(Stream::kOut);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    auto rec = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(rec.is_discarded()) << line;
    EXPECT_TRUE(rec.contains("state") && rec.contains("message") && rec.contains("services")) << line;
  }
  EXPECT_EQ(nlohmann::json::parse(lines.front())["state"], "syncing");

  auto rec = nlohmann::json::parse(*online);
  EXPECT_EQ(rec["message"], "全部隧道在线（1 条）");
  ASSERT_EQ(rec["nodes"].size(), 1u) << *online;
  EXPECT_EQ(rec["nodes"][0]["state"], "已连接");
  EXPECT_EQ(rec["nodes"][0]["tunnels"], 1);
  ASSERT_EQ(rec["tunnels"].size(), 1u) << *online;
  EXPECT_EQ(rec["tunnels"][0]["name"], "alice.web");  // names carry the account prefix
  EXPECT_EQ(rec["tunnels"][0]["state"], "在线");
  ExpectAbsent(login, kPassword);
}

// A program reading the status lines takes every line of standard output as one JSON
// record, also when the fetched configuration draws a warning from its validation.
TEST_F(SignedIn, StatusJsonKeepsConfigurationWarningsOffStandardOutput) {
  LocalService echo(ServiceKind::kEcho);
  // Top-level keys of the account's text come before its tunnels. The platform always
  // names its CA file, which TLS switched off turns into a warning.
  StartPlatform({"transport.tls.enable = false\n", TcpTunnel("web", echo.port())});
  Process& login = Login(kPassword, {"--status-json"});

  ASSERT_TRUE(login.WaitLine(Stream::kOut, "\"state\":\"online\"", kOnline));
  login.Signal(SIGINT);
  const auto status = login.WaitExit(20s);
  EXPECT_TRUE(ExitedWith(status, 0)) << ExitText(status);
  WaitOutputEnd(login);

  const std::string warning = "transport.tls.trustedCaFile is invalid when transport.tls.enable is false";
  EXPECT_TRUE(login.WaitLine(Stream::kErr, warning, kTail)) << "the warning was not shown at all";
  const auto lines = login.Lines(Stream::kOut);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    auto rec = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(!rec.is_discarded() && rec.is_object()) << line;
  }
}

TEST_F(SignedIn, WrongPasswordEndsTheRunWithTheSignInMessage) {
  LocalService echo(ServiceKind::kEcho);
  StartPlatform({TcpTunnel("web", echo.port())});
  const std::string wrong = "Wrong-pass-5521";

  Process& login = Login(wrong);
  const auto status = login.WaitExit(30s);
  EXPECT_TRUE(ExitedWith(status, 1)) << ExitText(status);
  WaitOutputEnd(login);
  EXPECT_TRUE(login.WaitLineWhere(Stream::kErr, [](const std::string& l) { return l == kSignInRefused; }, kTail))
      << login.Tail();
  // The refusal is shown as the window's log would show it, with the short reason.
  EXPECT_TRUE(login.WaitLine(Stream::kOut, "[WARN] 配置同步失败：账号认证失败，10 秒后自动重试", kTail));
  ExpectAbsent(login, wrong);
  ExpectAbsent(platform_.process(), wrong);
}

// Wrong passwords for the owner's account sent by someone else, from another address
// and from the owner's own, do not end the owner's running sign-in: the polls that are
// limited are retried, and the tunnels stay up throughout.
TEST_F(SignedIn, GuessesByOthersLeaveTheOwnersTunnelsRunning) {
  ASSERT_STRNE(CURL_PATH, "") << "curl is not installed";
  LocalService echo(ServiceKind::kEcho);
  StartPlatform({TcpTunnel("web", echo.port())});  // polled every 5 s
  Process& login = Login(kPassword);
  const std::uint16_t port = platform_.WaitProxyStarted("alice.web");
  ASSERT_NE(port, 0);
  ASSERT_TRUE(WaitEcho(port));

  // One sign-in with a wrong password sent from `from`; the HTTP status it got.
  auto guess = [&](const std::string& from, int n) {
    const std::string body = R"({"version":"v1","credential":{"username":"alice","password":"Guess-)" +
                             std::to_string(n) + R"("}})";
    Process curl("curl from " + from,
                 {CURL_PATH, "-sS", "--max-time", "15", "--interface", from, "--cacert", platform_.ca_file(), "-o",
                  "/dev/null", "-w", "%{http_code}\n", "-H", "Content-Type: application/json", "--data-binary", body,
                  platform_.endpoint()});
    curl.WaitExit(20s);
    auto line = curl.WaitLineWhere(Stream::kOut, [](const std::string&) { return true; }, kTail);
    return line.value_or("no answer: " + curl.Tail());
  };
  Process& platform = platform_.process();
  struct Case {
    const char* from;
    const char* owner_polls;  // what the platform logs for each of the owner's next polls
  };
  const Case cases[] = {
      {"127.0.0.2", "account alice signed in"},
      // The owner's own address is held back for a while, which the owner's client retries.
      {"127.0.0.1", "sign-in from 127.0.0.1 refused: too many failed sign-ins"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(guess(c.from, ++n), i < 5 ? "200" : "429") << c.from << " guess " << i;
    const std::size_t seen = platform.Count(Stream::kErr, c.owner_polls);
    EXPECT_TRUE(platform.WaitCount(Stream::kErr, c.owner_polls, seen + 2, 20s)) << c.from << ": the owner polled no more";
    EXPECT_TRUE(login.Running()) << c.from << ": the owner's run ended:\n" << login.Tail();
    EXPECT_TRUE(WaitEcho(port, 5s)) << c.from << ": the tunnel no longer carries traffic";
  }
  EXPECT_EQ(platform.Count(Stream::kOut, "\"event\":\"proxy_closed\""), 0u);
  ExpectAbsent(platform, "Guess-");
}

TEST_F(SignedIn, WithoutThePlatformsCaTheSignInFails) {
  LocalService echo(ServiceKind::kEcho);
  StartPlatform({TcpTunnel("web", echo.port())});

  // The platform's certificate is signed by its own CA: without --ca-file the system
  // roots alone cannot verify it, and the run ends before any tunnel starts.
  Process& login = Start({RYXC_PATH, "login", "--endpoint", platform_.endpoint(), "--account", kAccount}, kPassword);
  const auto status = login.WaitExit(30s);
  EXPECT_TRUE(ExitedWith(status, 1)) << ExitText(status);
  EXPECT_TRUE(login.WaitLine(Stream::kErr, "连接失败，请检查网络后重试", kTail)) << login.Tail();
  EXPECT_EQ(platform_.process().Count(Stream::kOut, "\"event\":\"proxy_started\""), 0u);
}

TEST_F(SignedIn, PasswordTypedAtThePromptIsNotEchoed) {
  LocalService echo(ServiceKind::kEcho);
  StartPlatform({TcpTunnel("web", echo.port())});
  const std::string typed = "Typed-wrong-8812";

  Terminal term(LoginArgs(platform_), {"RYXC_PASSWORD"});
  ASSERT_TRUE(term.WaitFor("Password for alice: ")) << term.screen();
  term.Type(typed + "\n");
  const auto status = term.WaitExit(30s);
  EXPECT_TRUE(ExitedWith(status, 1)) << ExitText(status) << "\n" << term.screen();
  EXPECT_NE(term.screen().find(kSignInRefused), std::string::npos) << term.screen();
  EXPECT_EQ(term.screen().find(typed), std::string::npos) << term.screen();
}

TEST(LoginCommandLine, CtrlCAtThePromptEndsCleanly) {
  Terminal term({RYXC_PATH, "login", "--endpoint", "https://127.0.0.1:9/api/v1/ryxc/config", "--account", "bob"},
                {"RYXC_PASSWORD"});
  ASSERT_TRUE(term.WaitFor("Password for bob: ")) << term.screen();
  term.Type("\x03");  // the terminal turns it into SIGINT
  const auto status = term.WaitExit(20s);
  EXPECT_TRUE(ExitedWith(status, 0)) << ExitText(status) << "\n" << term.screen();
}

TEST(LoginCommandLine, UsageProblemsExitWithTwo) {
  ::unsetenv("RYXC_PASSWORD");
  test::TempDir dir;
  const std::string endpoint = "https://127.0.0.1:9/api/v1/ryxc/config";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string password;  // RYXC_PASSWORD; empty: unset
    std::string says;      // part of the error text
  } cases[] = {
      {"no password and no terminal", {"--endpoint", endpoint, "--account", "bob"}, "", "no password"},
      {"no account", {"--endpoint", endpoint}, "pw-123", "--account"},
      {"no endpoint", {"--account", "bob"}, "pw-123", "--endpoint"},
      {"a CA file that does not exist",
       {"--endpoint", endpoint, "--account", "bob", "--ca-file", dir.Path("missing.pem")},
       "pw-123",
       "missing.pem"},
      {"a blank account", {"--endpoint", endpoint, "--account", "  "}, "pw-123", "请输入账号和密码"},
  };
  for (const auto& c : cases) {
    // Standard input from /dev/null: never a terminal, whoever runs the test.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" login \"$@\" </dev/null", RYXC_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::unique_ptr<ScopedEnv> pw;
    if (!c.password.empty()) pw = std::make_unique<ScopedEnv>("RYXC_PASSWORD", c.password);
    Process p("ryxc login", argv);
    const auto status = p.WaitExit(20s);
    EXPECT_TRUE(ExitedWith(status, 2)) << c.name << ": " << ExitText(status) << "\n" << p.Tail();
    EXPECT_TRUE(p.WaitLine(Stream::kErr, c.says, kTail)) << c.name << ":\n" << p.Tail();
  }
}

}  // namespace
}  // namespace brindlow::itest
