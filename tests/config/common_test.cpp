/*
 * Checks how the client configuration fills in its defaults, which set values it leaves alone, and
 * how a token is fetched from a file while it does so. Complete works in place and returns an
 * error, so each test sets a few fields, calls it and reads the same object back. The helpers keep
 * the file system and the http_proxy variable as they were, since both influence the result.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/v1/common.h"
#include "config/v1/format.h"

namespace brindlow::config::v1 {
namespace {

namespace fs = std::filesystem;

// A scratch directory removed at the end of each test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in the buffer it is given, so it needs a writable string of its own
    // rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "brindlow-config-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before the path is returned. Binary mode keeps the bytes exactly as given.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Keeps http_proxy as it was around a test.
class ProxyEnvGuard {
 public:
  ProxyEnvGuard() {
    // Copied before unsetenv, since the pointer from getenv need not stay valid. The optional
    // keeps an empty variable apart from an unset one, so the destructor can restore either.
    if (const char* v = std::getenv("http_proxy")) saved_ = v;
    unsetenv("http_proxy");
  }
  ~ProxyEnvGuard() {
    if (saved_) setenv("http_proxy", saved_->c_str(), 1); else unsetenv("http_proxy");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ConfigClientCommonComplete, EmptyConfigurationGetsEveryDefault) {
  ProxyEnvGuard env;
  ClientCommonConfig c;
  ASSERT_FALSE(c.Complete());
  EXPECT_EQ(c.ServerAddr, "0.0.0.0");
  EXPECT_EQ(c.ServerPort, 7000);
  // Compared as an optional, so the test also shows that Complete stored a value and did not just
  // leave the field unset.
  EXPECT_EQ(c.LoginFailExit, std::optional<bool>(true));
  EXPECT_EQ(c.NatHoleSTUNServer, kDefaultNatHoleSTUNServer);
  EXPECT_TRUE(c.NatHoleSTUNServer.ends_with(":3478"));
  EXPECT_EQ(c.Auth.Method, "token");
  EXPECT_EQ(c.Log.To, "console");
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.MaxDays, 3);
  EXPECT_EQ(c.Transport.Protocol, "tcp");
  EXPECT_EQ(c.Transport.DialServerTimeout, 10);
  EXPECT_EQ(c.Transport.DialServerKeepAlive, 7200);
  EXPECT_EQ(c.Transport.ProxyURL, "");
  EXPECT_EQ(c.Transport.PoolCount, 1);
  EXPECT_EQ(c.Transport.TCPMux, std::optional<bool>(true));
  EXPECT_EQ(c.Transport.TCPMuxKeepaliveInterval, 30);
  // With multiplexing on, as it is by default, both heartbeat values become -1; with it off they
  // become 30 and 90, as the tests below show.
  EXPECT_EQ(c.Transport.HeartbeatInterval, -1);
  EXPECT_EQ(c.Transport.HeartbeatTimeout, -1);
  EXPECT_EQ(c.Transport.QUIC.KeepalivePeriod, 10);
  EXPECT_EQ(c.Transport.QUIC.MaxIdleTimeout, 30);
  EXPECT_EQ(c.Transport.QUIC.MaxIncomingStreams, 100000);
  EXPECT_EQ(c.Transport.TLS.Enable, std::optional<bool>(true));
  EXPECT_EQ(c.Transport.TLS.DisableCustomTLSFirstByte, std::optional<bool>(true));
  EXPECT_EQ(c.WebServer.Addr, "127.0.0.1");
  EXPECT_EQ(c.WebServer.Port, 0);
  EXPECT_EQ(c.UDPPacketSize, 1500);
}

TEST(ConfigClientCommonComplete, SetValuesAreKept) {
  ProxyEnvGuard env;
  // Set after the guard, which undoes it at the end. It is there to show that a configured
  // ProxyURL wins over the environment.
  setenv("http_proxy", "http://env-proxy:3128", 1);
  ClientCommonConfig c;
  c.ServerAddr = "example.com";
  c.ServerPort = 7443;
  // An explicit false must survive completion; the optional is what tells it from a value never
  // given.
  c.LoginFailExit = false;
  c.Transport.TCPMux = false;
  c.Transport.HeartbeatInterval = 5;
  c.Transport.ProxyURL = "socks5://mine:1080";
  c.Transport.TLS.Enable = false;
  c.Log.MaxDays = 9;
  c.UDPPacketSize = 9000;
  ASSERT_FALSE(c.Complete());
  EXPECT_EQ(c.ServerAddr, "example.com");
  EXPECT_EQ(c.ServerPort, 7443);
  EXPECT_EQ(c.LoginFailExit, std::optional<bool>(false));
  EXPECT_EQ(c.Transport.HeartbeatInterval, 5);
  EXPECT_EQ(c.Transport.HeartbeatTimeout, 90);  // tcpMux off: own default
  EXPECT_EQ(c.Transport.ProxyURL, "socks5://mine:1080");
  EXPECT_EQ(c.Transport.TLS.Enable, std::optional<bool>(false));
  EXPECT_EQ(c.Log.MaxDays, 9);
  EXPECT_EQ(c.UDPPacketSize, 9000);
}

TEST(ConfigClientCommonComplete, HeartbeatFollowsMultiplexingAndProxyComesFromEnvironment) {
  ProxyEnvGuard env;
  setenv("http_proxy", "http://env-proxy:3128", 1);
  ClientTransportConfig t;
  t.TCPMux = false;
  t.Complete();
  EXPECT_EQ(t.HeartbeatInterval, 30);
  EXPECT_EQ(t.HeartbeatTimeout, 90);
  EXPECT_EQ(t.ProxyURL, "http://env-proxy:3128");
}

TEST(ConfigAuthComplete, TokenSourceFileIsResolvedAndCleared) {
  TempDir dir;
  AuthClientConfig a;
  // The surrounding spaces and newline are expected to be trimmed from the token. The source is
  // cleared once resolved, leaving only Token set.
  a.TokenSource = ValueSource{"file", FileSource{dir.Write("token", "  s3cret\n")}};
  ASSERT_FALSE(a.Complete());
  EXPECT_EQ(a.Token, "s3cret");
  EXPECT_FALSE(a.TokenSource.has_value());
}

TEST(ConfigAuthComplete, OIDCLeavesTokenSourceAlone) {
  AuthClientConfig a;
  a.Method = "oidc";
  // The path does not exist, so any attempt to read it would make Complete fail; success shows
  // that the source is not resolved for this method.
  a.TokenSource = ValueSource{"file", FileSource{"/nonexistent/token"}};
  ASSERT_FALSE(a.Complete());
  EXPECT_TRUE(a.TokenSource.has_value());
}

TEST(ConfigAuthComplete, ResolutionFailuresStopCompletion) {
  TempDir dir;
  // One byte over the limit of 1048576, the smallest size that must be refused.
  std::string big = dir.Write("big", std::string(kMaxValueSourceFileSize + 1, 'x'));
  std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    ValueSource src;
    std::string want;
  } cases[] = {
      {{"env", FileSource{"/x"}},
       "failed to resolve auth.tokenSource: unsupported value source type: env (only 'file' is supported)"},
      {{"file", std::nullopt}, "failed to resolve auth.tokenSource: file configuration is required when type is 'file'"},
      {{"file", FileSource{""}}, "failed to resolve auth.tokenSource: file path cannot be empty"},
      {{"file", FileSource{dir.path().string() + "/missing"}},
       "failed to resolve auth.tokenSource: failed to read file " + dir.path().string() + "/missing: open " +
           dir.path().string() + "/missing: No such file or directory"},
      {{"file", FileSource{dir.path().string()}},
       "failed to resolve auth.tokenSource: failed to read file " + dir.path().string() + ": read " +
           dir.path().string() + ": is a directory"},
      // A pipe would block the client forever; an endless or huge file would exhaust it.
      {{"file", FileSource{fifo}},
       "failed to resolve auth.tokenSource: failed to read file " + fifo + ": open " + fifo + ": not a regular file"},
      {{"file", FileSource{big}},
       "failed to resolve auth.tokenSource: failed to read file " + big + ": read " + big +
           ": file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, so the empty fields checked below cannot be left over from an
    // earlier one.
    ClientCommonConfig common;
    common.Auth.TokenSource = c.src;
    Error err = common.Complete();
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.text(), c.want);
    // The auth failure is returned at once: later sections stay unfilled.
    EXPECT_EQ(common.Log.Level, "");
    EXPECT_EQ(common.UDPPacketSize, 0);
    // The server port is filled in before auth is resolved, so a failed Complete leaves the object
    // partly completed.
    EXPECT_EQ(common.ServerPort, 7000);
  }
}

TEST(ConfigValueSourceValidate, AbsentSourceHasItsOwnMessage) {
  // An absent source is an error when validated directly, whereas Complete accepts a configuration
  // without one.
  EXPECT_EQ(ValidateValueSource(std::nullopt).text(), "valueSource cannot be nil");
  EXPECT_FALSE(ValidateValueSource(ValueSource{"file", FileSource{"/p"}}));
}

// Items are separated by a single space, with no commas or quotes, and an empty list still prints
// its brackets.
TEST(ConfigFormatList, PrintsLikeTheDefaultListForm) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"token"}), "[token]");
  EXPECT_EQ(FormatList({"token", "oidc"}), "[token oidc]");
}

}  // namespace
}  // namespace brindlow::config::v1
