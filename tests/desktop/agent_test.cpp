// `ryxc login` as the agent that runs without the window: signed in with the account
// the window remembered in the keyring (--keyring), or as the systemd user unit runs it
// (its own command line, the password as a credential file), with its status lines
// also kept in a rotated log file. Runs inside desktop_session.sh (a throw-away session
// bus with an unlocked keyring) against a real brindlow-platform.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/keyring.h"
#include "support/fixture.h"
#include "support/local_service.h"
#include "support/platform.h"
#include "support/socket.h"

namespace brindlow::itest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccount = "agent";
constexpr const char* kPassword = "Agent-pass-5521";
constexpr auto kOnline = 45s;
const std::string kUnitFile = std::string(BRINDLOW_SOURCE_DIR) + "/packaging/systemd/brindlow-agent.service";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The words of the unit's ExecStart line.
std::vector<std::string> UnitCommandLine() {
  std::istringstream in(ReadAll(kUnitFile));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    std::istringstream words(line.substr(10));
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  return {};
}

class Agent : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    ::unsetenv("RYXC_PASSWORD");
    ::unsetenv("CREDENTIALS_DIRECTORY");
    platform_.AddAccount(kAccount, kPassword, {TcpTunnel("web", echo_.port())});
    platform_.Start();
    Watch(platform_.process());
    ASSERT_TRUE(platform_.ready()) << platform_.process().Tail();
  }
  // ryxc with standard input from /dev/null: never a terminal to prompt on.
  Process& Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", RYXC_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    runs_.push_back(std::make_unique<Process>("ryxc login", argv));
    Watch(*runs_.back());
    return *runs_.back();
  }
  void ExpectOnline(Process& login) {
    const auto port = platform_.WaitProxyStarted(std::string(kAccount) + ".web", kOnline);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(WaitEcho(port));
    EXPECT_TRUE(login.WaitLine(Stream::kOut, "全部隧道在线（1 条）", kOnline));
  }

  LocalService echo_{ServiceKind::kEcho};
  Platform platform_{dir_};
  std::vector<std::unique_ptr<Process>> runs_;  // after platform_: they end first
};

TEST_F(Agent, SignsInWithTheAccountTheWindowRemembered) {
  ASSERT_FALSE(desktop::systemCredentials().Save({kAccount, kPassword})) << "the test keyring refused the entry";
  auto& login = Run({"login", "--keyring", "--endpoint", platform_.endpoint(), "--ca-file", platform_.ca_file()});
  ExpectOnline(login);
  for (Stream s : {Stream::kOut, Stream::kErr})
    for (const auto& line : login.Lines(s)) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;

  // Another account than the remembered one is refused before anything runs.
  auto& other = Run({"login", "--keyring", "--account", "someone-else", "--endpoint", platform_.endpoint(),
                     "--ca-file", platform_.ca_file()});
  const auto status = other.WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_TRUE(other.WaitLine(Stream::kErr, "the keyring remembers another account than someone-else", 5s));
}

TEST_F(Agent, WithNothingRememberedTheKeyringSignInSaysSo) {
  ASSERT_FALSE(desktop::systemCredentials().Delete());
  auto& login = Run({"login", "--keyring", "--endpoint", platform_.endpoint(), "--ca-file", platform_.ca_file()});
  const auto status = login.WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_TRUE(login.WaitLine(Stream::kErr, "ryxc login: no account remembered in the keyring: secret not found in keyring", 5s));
}

// The unit's own command line with what systemd would give it: the variables of its
// environment file and the password as the credential file named in the unit.
TEST_F(Agent, TheUnitsCommandLineSignsInWithItsCredential) {
  auto words = UnitCommandLine();
  ASSERT_FALSE(words.empty()) << "no ExecStart in " << kUnitFile;
  ASSERT_EQ(words[0], "/usr/bin/ryxc");
  ASSERT_NE(ReadAll(kUnitFile).find("LoadCredential=ryxc-password:"), std::string::npos);
  std::vector<std::string> args;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "${BRINDLOW_ENDPOINT}") {
      args.push_back(platform_.endpoint());
    } else if (words[i] == "${BRINDLOW_ACCOUNT}") {
      args.push_back(kAccount);
    } else {
      args.push_back(words[i]);
    }
  }
  // The test platform's certificate comes from a throw-away CA; the status lines also
  // go to a small log file, to see it rotate.
  const std::string log = dir_.Path("agent.log");
  args.insert(args.end(), {"--ca-file", platform_.ca_file(), "--log-file", log, "--log-file-max-bytes", "120"});
  const std::string credentials = dir_.Path("credentials");
  std::filesystem::create_directories(credentials);
  dir_.Write("credentials/ryxc-password", std::string(kPassword) + "\n");
  ScopedEnv creds("CREDENTIALS_DIRECTORY", credentials);

  auto& login = Run(args);
  ExpectOnline(login);
  // Every status line is in the files too, rotated: each file stays near the limit.
  const auto older = ReadAll(log + ".1");
  const auto newest = ReadAll(log);
  EXPECT_FALSE(older.empty()) << "the log file never rotated";
  EXPECT_LE(older.size(), 120u + 200u);
  EXPECT_LE(newest.size(), 120u + 200u);
  const auto last = login.Lines(Stream::kOut).back();
  EXPECT_NE(newest.find(last), std::string::npos) << "the last status line is not in the log file: " << last;
  EXPECT_EQ((std::filesystem::status(log).permissions() & std::filesystem::perms::others_read),
            std::filesystem::perms::none);
  EXPECT_EQ(newest.find(kPassword), std::string::npos);
}

// What systemd itself says of the unit file, with the program where the build put it.
TEST(AgentUnit, SystemdAcceptsTheUnitFile) {
  test::TempDir dir;
  std::string unit = ReadAll(kUnitFile);
  const auto at = unit.find("/usr/bin/ryxc");
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, std::string("/usr/bin/ryxc").size(), RYXC_PATH);
  dir.Write("brindlow-agent.service", unit);
  std::filesystem::create_directories(dir.Path("run"));
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Path("run"));
  Process verify("systemd-analyze", {"/usr/bin/systemd-analyze", "verify", "--user", "--man=no",
                                     dir.Path("brindlow-agent.service")});
  const auto status = verify.WaitExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0) << verify.Tail();
  verify.WaitLineWhere(Stream::kErr, [](const std::string&) { return false; }, 2s);
  EXPECT_TRUE(verify.Lines(Stream::kErr).empty()) << verify.Tail();
}

}  // namespace
}  // namespace brindlow::itest
