#include "ryxs/vhost/https_router.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/tcp.h"
#include "net/tls_client.h"
#include "net/tls_config.h"
#include "support/client_hello_bytes.h"
#include "support/vhost_fixture.h"

namespace brindlow::ryxs::vhost::test {
namespace {

// A TLS client that trusts only the backend's own certificate: a handshake that
// succeeds proves the user reached that backend with TLS untouched on the way.
Awaitable<std::string> TlsPing(std::uint16_t port, std::string server_name, std::string ca_file) {
  auto cfg = net::NewClientTLSConfig("", "", ca_file, server_name);
  if (!cfg.ok()) co_return "config: " + cfg.error().text();
  auto dial = net::DialTcp("127.0.0.1", port);
  auto tcp = co_await std::move(dial);
  if (!tcp.ok()) co_return "dial: " + tcp.error().text();
  auto handshake = net::TLSClient(std::move(tcp).value(), *cfg);
  auto tls = co_await std::move(handshake);
  if (!tls.ok()) co_return "handshake: " + tls.error().text();
  net::Conn& conn = **tls;
  auto write = asio::async_write(conn, asio::buffer(std::string_view("ping\n")), kUseTuple);
  auto [wec, wn] = co_await std::move(write);
  if (wec) co_return "write: " + wec.message();
  std::string answer;
  auto read = asio::async_read(conn, asio::dynamic_buffer(answer), kUseTuple);
  co_await std::move(read);  // until the backend's close_notify
  co_return answer;
}

class HttpsRouterTest : public VhostFixture {
 protected:
  void SetUp() override {
    StartRouter<HttpsRouter>();
    AddBackend("secure", Backend::kTls);
    Register({.proxy_name = "secure", .domains = {"secure.example.com"}});
  }
  std::string Ping(const std::string& server_name) { return OnIo(TlsPing(RouterPort(), server_name, TlsCertFile())); }
};

TEST_F(HttpsRouterTest, ServerNameReachesTheRealTlsServer) {
  EXPECT_EQ(Ping("secure.example.com"), "tls backend=secure: ping\n");
  auto opened = Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].proxy_name, "secure");
  EXPECT_EQ(opened[0].src.host, "127.0.0.1");
  EXPECT_EQ(opened[0].dst.port, RouterPort());
}

TEST_F(HttpsRouterTest, WildcardRouteServesTheNameTheBackendHolds) {
  StopRouter();
  StartRouter<HttpsRouter>();
  Register({.proxy_name = "secure", .domains = {"*.example.com"}});
  EXPECT_EQ(Ping("secure.example.com"), "tls backend=secure: ping\n");
}

TEST_F(HttpsRouterTest, UnknownNameGetsAnAlertAndNoWorkConnection) {
  // Sent as bytes so the exact answer can be seen: a fatal unrecognized_name alert.
  const std::string alert("\x15\x03\x01\x00\x02\x02\x70", 7);
  EXPECT_EQ(Exchange(brindlow::test::RealClientHello("other.example.com")), alert);
  EXPECT_EQ(Exchange(brindlow::test::RealClientHello(nullptr)), alert);  // no name at all
  EXPECT_TRUE(Opened().empty());
  // A real client reports the refusal.
  EXPECT_NE(Ping("other.example.com").find("handshake: "), std::string::npos);
}

TEST_F(HttpsRouterTest, WorkConnectionFailureGetsAnInternalErrorAlert) {
  Register({.proxy_name = "offline", .domains = {"offline.example.com"}});
  EXPECT_EQ(Exchange(brindlow::test::RealClientHello("offline.example.com")),
            std::string("\x15\x03\x01\x00\x02\x02\x50", 7));
}

TEST_F(HttpsRouterTest, NotTlsIsClosedWithoutAnswer) {
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: secure.example.com\r\n\r\n"), "");
  EXPECT_TRUE(Opened().empty());
}

TEST_F(HttpsRouterTest, HelloInSmallPiecesIsReplayedWhole) {
  // The ClientHello arrives as tiny records in separate writes; the backend must get
  // every byte, or its handshake would fail: the echo backend shows what it got.
  AddBackend("echo", Backend::kEcho);
  Register({.proxy_name = "echo", .domains = {"echo.example.com"}});
  const std::string real = brindlow::test::RealClientHello("echo.example.com");
  const std::string hello = brindlow::test::Records(real.substr(5), 40);
  UserConn user(RouterPort());
  for (std::size_t pos = 0; pos < hello.size(); pos += 45) user.Send(std::string_view(hello).substr(pos, 45));
  user.Send("after");
  EXPECT_EQ(user.ReadUntil("after"), hello + "after");
}

TEST_F(HttpsRouterTest, SlowHelloTimesOut) {
  StopRouter();
  RouterOptions options;
  options.head_timeout = std::chrono::milliseconds(200);
  StartRouter<HttpsRouter>(options);
  Register({.proxy_name = "secure", .domains = {"secure.example.com"}});
  const std::string hello = brindlow::test::RealClientHello("secure.example.com");
  EXPECT_EQ(Exchange(hello.substr(0, 20), false), "");
  EXPECT_TRUE(Opened().empty());
}

}  // namespace
}  // namespace brindlow::ryxs::vhost::test
