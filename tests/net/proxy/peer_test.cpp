// The handshakes and PROXY headers against real third-party peers started here:
// tinyproxy (HTTP CONNECT, Basic), dante (SOCKS5, with and without user/password),
// squid (NTLM in Negotiate tokens), haproxy and go-proxyproto (PROXY headers).
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "co_assert.h"
#include "net/copy.h"
#include "net/proxy/dial.h"
#include "net/proxy/proxy_protocol.h"
#include "net/tcp.h"
#include "peer_process.h"
#include "support/run.h"

namespace brindlow::net::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::PeerProcess;
using test::RunAsync;
using test::PeerDir;

std::string Loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Accepts one connection and sends back whatever it reads until EOF.
Awaitable<void> EchoOnce(TcpListener& listener) {
  auto conn = co_await listener.Accept();
  if (!conn.ok()) co_return;
  (void)co_await Copy(**conn, **conn);
}

// Writes `size` random bytes through the tunnel and reads the same bytes back.
Awaitable<void> ExpectEcho(Conn& tunnel, std::size_t size) {
  std::string out(size, '\0');
  std::mt19937 rng(42);
  for (char& c : out) c = static_cast<char>(rng());
  std::string in(size, '\0');
  auto write = [&]() -> Awaitable<void> {
    auto [ec, n] = co_await asio::async_write(tunnel, asio::buffer(out), kUseTuple);
    EXPECT_FALSE(ec) << ec.message();
  };
  auto read = [&]() -> Awaitable<void> {
    auto [ec, n] = co_await asio::async_read(tunnel, asio::buffer(in), kUseTuple);
    EXPECT_FALSE(ec) << ec.message();
  };
  co_await (write() && read());
  EXPECT_TRUE(in == out) << "echoed bytes differ";
}

// Dials `proxy_url` towards an echo server and checks a round trip of `size`
// bytes; returns the dial error, if any.
Error DialAndEcho(const std::string& proxy_url, std::size_t size = 256 * 1024) {
  asio::io_context io;
  Error dial_error;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto listener = TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    CO_ASSERT(listener.ok(), listener.error().text());
    auto url = ParseProxyUrl(proxy_url);
    CO_ASSERT(url.ok(), url.error().text());
    auto client = [&]() -> Awaitable<void> {
      auto tunnel = co_await DialThroughProxy(*url, Loopback(listener->Port()));
      if (!tunnel.ok()) {
        dial_error = tunnel.error();
        co_return;
      }
      co_await ExpectEcho(**tunnel, size);
    };
    co_await (client() || EchoOnce(*listener));
  });
  return dial_error;
}

// ---- tinyproxy --------------------------------------------------------------

TEST(TinyproxyPeer, BasicCredentialsOpenTheTunnel) {
  PeerDir dir;
  const std::uint16_t port = test::FreePort();
  const std::string conf = dir.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                           "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n"
                                                           "MaxClients 20\nAllow 127.0.0.1\nBasicAuth alice pa-ss.w_rd\n");
  PeerProcess peer({TINYPROXY_PATH, "-d", "-c", conf}, (dir.path() / "tinyproxy.log").string());
  ASSERT_EQ(peer.WaitListening(port), "");
  const std::string at = "@127.0.0.1:" + std::to_string(port);

  // tinyproxy accepts only plain passwords; the URL spells one character
  // percent-encoded all the same.
  EXPECT_FALSE(DialAndEcho("http://alice:pa%2Dss.w_rd" + at)) << peer.Log();

  // tinyproxy answers wrong credentials with 401 and missing ones with 407.
  struct Case {
    const char* user;
    int status;
  };
  for (const Case c : {Case{"alice:wrong", 401}, Case{"bob:pa-ss.w_rd", 401}, Case{"", 407}}) {
    SCOPED_TRACE(c.user);
    const std::string url = std::string("http://") + c.user + (*c.user ? at : at.substr(1));
    Error err = DialAndEcho(url);
    EXPECT_EQ(err.text(), "DialTcpByHttpProxy error, StatusCode [" + std::to_string(c.status) + "]");
    ASSERT_NE(err.As<int>(kProxyRefused), nullptr);
    EXPECT_EQ(*err.As<int>(kProxyRefused), c.status);
  }
}

// ---- dante ------------------------------------------------------------------

std::string DanteConfig(std::uint16_t port, const char* method) {
  return "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
         "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " + method +
         "\nuser.privileged: root\nuser.unprivileged: nobody\n"
         "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
         "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n";
}

TEST(DantePeer, ConnectWithoutAuthentication) {
  PeerDir dir;
  const std::uint16_t port = test::FreePort();
  const std::string conf = dir.Write("danted.conf", DanteConfig(port, "none"));
  PeerProcess peer({DANTED_PATH, "-f", conf, "-p", (dir.path() / "danted.pid").string()},
                   (dir.path() / "danted.log").string());
  ASSERT_EQ(peer.WaitListening(port), "");

  EXPECT_FALSE(DialAndEcho("socks5://" + Loopback(port))) << peer.Log();
  // Credentials offered to a proxy that needs none are not used.
  EXPECT_FALSE(DialAndEcho("socks5://someone:pw@" + Loopback(port))) << peer.Log();

  // A target nobody listens on: the proxy's refusal comes back with its reason.
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    const std::uint16_t closed = test::FreePort();
    const ProxyUrl url{"socks5", Loopback(port), std::nullopt};
    auto r = co_await DialThroughProxy(url, Loopback(closed));
    CO_ASSERT(!r.ok(), "dial to a closed port succeeded");
    EXPECT_EQ(r.error().text(), "socks5: connect failed: connection refused");
    EXPECT_TRUE(r.error().Is(kProxyRefused));
  });
}

// A system account for dante's user/password check, removed afterwards.
class ThrowAwayUser {
 public:
  ThrowAwayUser(std::string name, const std::string& password) : name_(std::move(name)) {
    auto add = test::RunCommand("useradd -M -N -s /usr/sbin/nologin " + name_);
    ok_ = add.status == 0;
    if (!ok_) {
      error_ = add.output;
      return;
    }
    auto pw = test::RunCommand("chpasswd", name_ + ":" + password + "\n");
    ok_ = pw.status == 0;
    error_ = pw.output;
  }
  ~ThrowAwayUser() { test::RunCommand("userdel " + name_); }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

TEST(DantePeer, UserNameAndPassword) {
  if (::geteuid() != 0) GTEST_SKIP() << "dante checks system accounts; creating one needs root";
  const std::string user = "brproxy" + std::to_string(::getpid());
  ThrowAwayUser account(user, "pa:ss w0rd");
  ASSERT_TRUE(account.ok()) << account.error();

  PeerDir dir;
  const std::uint16_t port = test::FreePort();
  const std::string conf = dir.Write("danted.conf", DanteConfig(port, "username"));
  PeerProcess peer({DANTED_PATH, "-f", conf, "-p", (dir.path() / "danted.pid").string()},
                   (dir.path() / "danted.log").string());
  ASSERT_EQ(peer.WaitListening(port), "");

  EXPECT_FALSE(DialAndEcho("socks5://" + user + ":pa%3Ass%20w0rd@" + Loopback(port))) << peer.Log();

  struct Case {
    std::string url;
    const char* error;
  };
  const Case cases[] = {
      {"socks5://" + user + ":wrong@" + Loopback(port), "socks5: user name/password authentication failed"},
      {"socks5://" + Loopback(port), "socks5: no acceptable authentication methods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Error err = DialAndEcho(c.url);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_TRUE(err.Is(kProxyRefused));
  }
}

// ---- squid with NTLM in Negotiate ---------------------------------------------

TEST(SquidPeer, NtlmInNegotiateOpensTheTunnel) {
  PeerDir dir;
  const std::uint16_t port = test::FreePort();
  const std::string d = dir.path().string();
  const std::string conf = dir.Write(
      "squid.conf", "http_port 127.0.0.1:" + std::to_string(port) + "\npid_filename " + d + "/squid.pid\n" +
                        "cache_log " + d + "/cache.log\naccess_log stdio:" + d + "/access.log\ncoredump_dir " + d +
                        "\ncache deny all\npinger_enable off\nshutdown_lifetime 0 seconds\n"
                        "auth_param negotiate program " SQUID_HELPERS "/negotiate_wrapper_auth --ntlm " SQUID_HELPERS
                        "/ntlm_fake_auth --kerberos " SQUID_HELPERS "/negotiate_kerberos_auth\n"
                        "auth_param negotiate children 2\n"
                        "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n");
  PeerProcess peer({SQUID_PATH, "-N", "-f", conf}, (dir.path() / "squid.log").string());
  ASSERT_EQ(peer.WaitListening(port), "") << "cache.log:\n" << test::RunCommand("cat " + d + "/cache.log").output;

  Error err = DialAndEcho("ntlm://CORP%5Calice:secret@" + Loopback(port));
  EXPECT_FALSE(err) << err.text() << "\ncache.log:\n" << test::RunCommand("cat " + d + "/cache.log").output;

  Error anonymous = DialAndEcho("ntlm://" + Loopback(port));
  EXPECT_EQ(anonymous.text(), "DialTcpByNTLMHttpProxy error, StatusCode [407]");

  // squid logs the tunnel when it ends, with the user its helper read from our
  // authenticate message.
  std::string log;
  for (int i = 0; i < 500 && log.find("CONNECT") == std::string::npos; ++i) {
    std::ifstream in(d + "/access.log");
    std::stringstream s;
    s << in.rdbuf();
    log = s.str();
    if (log.find("CONNECT") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(log.find("alice"), std::string::npos) << log;
}

}  // namespace
}  // namespace brindlow::net::proxy
