// Runs the ryxc program on files and checks exit codes and exact output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "version/client_version.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ProcessResult {
  int exit_code = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConfigRyxcVerify : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brindlow-ryxc-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string File(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  static std::string Data(const std::string& name) { return std::string(TESTDATA_DIR) + "/" + name; }

  ProcessResult Ryxc(std::vector<std::string> args) {
    args.insert(args.begin(), RYXC_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto out_path = dir_ / "stdout", err_path = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ProcessResult r;
    int rc = posix_spawn(&pid, RYXC_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = Slurp(out_path);
    r.err = Slurp(err_path);
    return r;
  }

  fs::path dir_;
};

TEST_F(ConfigRyxcVerify, VersionFlagPrintsTheVersionAndExitsZero) {
  auto r = Ryxc({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("ryxc ") + std::string(brindlow::ClientVersion()) + "\n");
}

TEST_F(ConfigRyxcVerify, ValidFilesExitZero) {
  auto r = Ryxc({"verify", Data("node.toml"), Data("node.yaml")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ryxc: configuration file " + Data("node.toml") + " is valid\nryxc: configuration file " +
                       Data("node.yaml") + " is valid\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ConfigRyxcVerify, InvalidTextsPrintTheErrorAndExitOne) {
  struct Case {
    std::string name, content, want_err;
  } cases[] = {
      {"unknown.toml", "serverAddr = \"a\"\nbogus = 1\n",
       "bootstrap configuration parsing failed: json: unknown field \"bogus\"\n"},
      {"includes.toml", "includes = [\"other.toml\"]\n", "bootstrap configuration must not contain includes\n"},
      {"level.json", "{\"log\": {\"level\": \"loud\"}}",
       "invalid log level, optional values are [trace debug info warn error]\n"},
      {"tcp-subdomain.yaml", "proxies:\n  - {name: a, type: tcp, subdomain: x}\n",
       "bootstrap configuration parsing failed: unmarshal ProxyConfig error: json: unknown field \"subdomain\"\n"},
      {"ftp.toml", "[[proxies]]\nname = \"a\"\ntype = \"ftp\"\n",
       "bootstrap configuration parsing failed: unknown proxy type: ftp\n"},
      {"plugin.toml", "[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nplugin = { localAddr = \"x\" }\n",
       "bootstrap configuration parsing failed: unmarshal ProxyConfig error: plugin type is empty\n"},
      {"domains.toml", "user = \"alice\"\n[[proxies]]\nname = \"web\"\ntype = \"http\"\n",
       "proxy alice.web: subdomain and custom domains should not be both empty\n"},
      {"gate.yaml", "featureGates: {Teleport: true}\n", "unrecognized feature gate: Teleport\n"},
      {"several.json", "{\"auth\": {\"method\": \"x\"}, \"transport\": {\"protocol\": \"y\"}}",
       "invalid auth method, optional values are [token oidc]\n"
       "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]\n"},
  };
  for (const auto& c : cases) {
    auto r = Ryxc({"verify", File(c.name, c.content)});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.want_err) << c.name;
  }
}

TEST_F(ConfigRyxcVerify, AllFilesAreCheckedTogether) {
  // The second file is the one in error; nothing is reported valid.
  auto r = Ryxc({"verify", Data("node.toml"), File("bad.yaml", "log: {level: loud}\n")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "invalid log level, optional values are [trace debug info warn error]\n");
}

TEST_F(ConfigRyxcVerify, WarningsArePrintedAndTheTextIsStillValid) {
  std::string f = File("warn.toml", "[transport.tls]\nenable = false\ncertFile = \"c.pem\"\nkeyFile = \"k.pem\"\n");
  auto r = Ryxc({"verify", f});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "WARNING: transport.tls.certFile is invalid when transport.tls.enable is false\n"
            "transport.tls.keyFile is invalid when transport.tls.enable is false\n"
            "ryxc: configuration file " + f + " is valid\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ConfigRyxcVerify, UnreadableFileAndUsageErrors) {
  auto r = Ryxc({"verify", Data("node.toml"), (dir_ / "missing.toml").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ryxc: cannot read " + (dir_ / "missing.toml").string() + ": No such file or directory\n");

  auto dir = Ryxc({"verify", dir_.string()});
  EXPECT_EQ(dir.exit_code, 1);
  EXPECT_EQ(dir.err, "ryxc: cannot read " + dir_.string() + ": Is a directory\n");

  auto usage = Ryxc({"verify"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("files is required"), std::string::npos) << usage.err;
}

TEST_F(ConfigRyxcVerify, FilesOverTheSizeLimitAreRefused) {
  constexpr std::size_t kLimit = 8u << 20;  // the largest text the configuration service delivers
  const std::string too_large = ": file is larger than 8388608 bytes\n";
  // A valid text of exactly the limit (padded with a comment) is read.
  std::string at_limit = "serverAddr = \"a\"\n#";
  at_limit += std::string(kLimit - at_limit.size() - 1, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), kLimit);
  auto ok = Ryxc({"verify", File("limit.toml", at_limit)});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;

  struct Case {
    std::string name, path;
  } cases[] = {
      {"one byte over", File("over.toml", at_limit + "\n")},
      {"endless device", "/dev/zero"},  // no size to check up front: the read itself stops
  };
  for (const auto& c : cases) {
    auto r = Ryxc({"verify", c.path});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "ryxc: cannot read " + c.path + too_large) << c.name;
  }
}

TEST_F(ConfigRyxcVerify, PrintShowsTheSameSettingsForEveryFormat) {
  auto toml = Ryxc({"verify", "--print", Data("node.toml")});
  auto json = Ryxc({"verify", "--print", Data("node.json")});
  auto yaml = Ryxc({"verify", "--print", Data("node.yaml")});
  ASSERT_EQ(toml.exit_code, 0) << toml.err;
  ASSERT_EQ(json.exit_code, 0) << json.err;
  ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
  EXPECT_EQ(json.out, toml.out);
  EXPECT_EQ(yaml.out, toml.out);
  // Secrets are masked; the names carry the user prefix; defaults are filled.
  EXPECT_EQ(toml.out.find("do-not-print"), std::string::npos);
  EXPECT_EQ(toml.out.find("\"shh\""), std::string::npos);
  EXPECT_NE(toml.out.find("\"token\": \"******\""), std::string::npos);
  EXPECT_NE(toml.out.find("\"name\": \"alice.ssh\""), std::string::npos);
  EXPECT_NE(toml.out.find("\"serverName\": \"bob.postgres\""), std::string::npos);
  EXPECT_NE(toml.out.find("\"heartbeatInterval\": 30"), std::string::npos);
}

TEST_F(ConfigRyxcVerify, PrintMasksPasswordsInsideProxyAddresses) {
  auto r = Ryxc({"verify", "--print",
                 File("p.yaml", "transport: {proxyURL: 'http://joe:pa55@proxy.lan:3128/x@y'}\n"
                                "auth: {method: oidc, oidc: {clientSecret: cs, proxyURL: 'socks5://u@h:1'}}\n"
                                "webServer: {password: admin}\n")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"proxyURL\": \"http://joe:******@proxy.lan:3128/x@y\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"proxyURL\": \"socks5://u@h:1\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"clientSecret\": \"******\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"password\": \"******\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("pa55"), std::string::npos);
  EXPECT_EQ(r.out.find("admin"), std::string::npos);
}

TEST_F(ConfigRyxcVerify, PrintMasksHeadersParametersAndMetadataThatNameSecrets) {
  auto r = Ryxc({"verify", "--print",
                 File("h.yaml",
                      "metadatas: {owner: ops-team, apiToken: meta-t0k}\n"
                      "auth:\n"
                      "  method: oidc\n"
                      "  oidc:\n"
                      "    tokenEndpointURL: 'https://id:url-pw@idp.lan/token'\n"
                      "    additionalEndpointParams: {audience: tunnels, client_assertion: assert-jwt}\n"
                      "proxies:\n"
                      "  - name: web\n"
                      "    type: http\n"
                      "    subdomain: web\n"
                      "    metadatas: {session-id: sess-1, region: eu-1}\n"
                      "    requestHeaders: {set: {Authorization: 'Bearer req-bearer', X-From: edge-1}}\n"
                      "    responseHeaders: {set: {Set-Cookie: 'sid=resp-cookie'}}\n"
                      "    healthCheck:\n"
                      "      type: http\n"
                      "      path: /healthz\n"
                      "      httpHeaders:\n"
                      "        - {name: authorization, value: 'Basic hc-basic'}\n"
                      "        - {name: Accept, value: text/plain}\n"
                      "  - name: files\n"
                      "    type: tcp\n"
                      "    plugin: {type: http2http, localAddr: '127.0.0.1:80',"
                      " requestHeaders: {set: {X-Api-Key: plugin-key}}}\n")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* secret :
       {"meta-t0k", "url-pw", "assert-jwt", "sess-1", "req-bearer", "resp-cookie", "hc-basic", "plugin-key"})
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " is shown:\n" << r.out;
  // Values under ordinary names stay readable.
  for (const char* shown : {"ops-team", "tunnels", "eu-1", "edge-1", "text/plain", "https://id:******@idp.lan/token"})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << " is missing:\n" << r.out;
}

TEST_F(ConfigRyxcVerify, PrintWritesEachNodeAsJSON) {
  auto r = Ryxc({"verify", "--print", File("a.toml", "serverAddr = \"a\"\n[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\n"
                                                    "localPort = 22\n"),
                 File("b.json", "{\"serverAddr\": \"b\", \"log\": {\"to\": \"/var/log/ryxc.log\"}}")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string common_tail = R"(  "serverPort": 7000,
  "natHoleStunServer": "stun.cloudflare.com:3478",
  "loginFailExit": true,
  "log": {
    "to": "%LOG%",
    "level": "info",
    "maxDays": 3
  },
  "webServer": {
    "addr": "127.0.0.1"
  },
  "transport": {
    "protocol": "tcp",
    "dialServerTimeout": 10,
    "dialServerKeepalive": 7200,
    "poolCount": 1,
    "tcpMux": true,
    "tcpMuxKeepaliveInterval": 30,
    "quic": {
      "keepalivePeriod": 10,
      "maxIdleTimeout": 30,
      "maxIncomingStreams": 100000
    },
    "heartbeatInterval": -1,
    "heartbeatTimeout": -1,
    "tls": {
      "enable": true,
      "disableCustomTLSFirstByte": true
    }
  },
  "udpPacketSize": 1500)";
  auto node = [&](const std::string& addr, const std::string& log, const std::string& extra) {
    std::string tail = common_tail;
    tail.replace(tail.find("%LOG%"), 5, log);
    return "{\n  \"version\": \"\",\n  \"auth\": {\n    \"method\": \"token\"\n  },\n  \"serverAddr\": \"" + addr +
           "\",\n" + tail + extra + "\n}\n";
  };
  std::string proxies = R"(,
  "proxies": [
    {
      "name": "ssh",
      "type": "tcp",
      "transport": {
        "bandwidthLimitMode": "client"
      },
      "localIP": "127.0.0.1",
      "localPort": 22
    }
  ])";
  if (const char* proxy = std::getenv("http_proxy"); proxy != nullptr && *proxy != '\0') {
    GTEST_SKIP() << "http_proxy is set in the environment and would appear in the settings";
  }
  EXPECT_EQ(r.out, node("a", "console", proxies) + node("b", "/var/log/ryxc.log", ""));
}

}  // namespace
