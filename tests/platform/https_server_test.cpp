// The HTTPS server's guards on a real loopback socket: a client that never finishes
// its request is cut off, and connections past the limit are closed at once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "https_server.h"
#include "pki.h"
#include "support/run.h"

namespace brindlow::platform {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class HttpsServerGuards : public ::testing::Test {
 protected:
  HttpsServerGuards() {
    auto ca = GenerateCA("guards CA");
    auto leaf = IssueServerCertificate(*ca, {"localhost"}, {"127.0.0.1"});
    server_tls_->use_certificate_chain(asio::buffer(leaf->cert_pem));
    server_tls_->use_private_key(asio::buffer(leaf->key_pem), asio::ssl::context::pem);
    client_tls_.add_certificate_authority(asio::buffer(ca->cert_pem));
    client_tls_.set_verify_mode(asio::ssl::verify_peer);
  }

  void StartServer(HttpLimits limits) {
    server_ = std::make_unique<HttpsServer>(io_.get_executor(), root_, server_tls_,
                                            [](HttpRequest) -> Awaitable<HttpReply> { co_return HttpReply{200, "{}"}; },
                                            limits);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().text();
    port_ = *port;
    server_->Start();
  }

  // A TLS connection that has finished its handshake.
  Awaitable<std::unique_ptr<asio::ssl::stream<tcp::socket>>> Connect() {
    auto s = std::make_unique<asio::ssl::stream<tcp::socket>>(io_, client_tls_);
    co_await s->next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                           asio::use_awaitable);
    co_await s->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return s;
  }

  // Reads until the server ends the connection; what arrived before.
  static Awaitable<std::string> ReadToEnd(asio::ssl::stream<tcp::socket>& s) {
    std::string out;
    char buf[1024];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
      out.append(buf, n);
      if (ec) co_return out;
    }
  }

  Awaitable<void> Finish() {
    server_->Stop();
    co_await server_->Wait();
  }

  ~HttpsServerGuards() override {
    if (server_) test::RunAsync(io_, [this]() -> Awaitable<void> { co_await Finish(); });
  }

  asio::io_context io_;
  ContextPtr root_ = WithCancel(Background());
  std::shared_ptr<asio::ssl::context> server_tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  asio::ssl::context client_tls_{asio::ssl::context::tls_client};
  std::unique_ptr<HttpsServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpsServerGuards, ARequestThatNeverEndsIsCutOff) {
  HttpLimits limits;
  limits.request = 1s;
  StartServer(limits);
  test::RunAsync(io_, [&]() -> Awaitable<void> {
    auto s = co_await Connect();
    const std::string partial = "POST /api/v1/ryxc/config HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    co_await asio::async_write(*s, asio::buffer(partial), asio::use_awaitable);
    const std::string answer = co_await ReadToEnd(*s);
    EXPECT_EQ(answer, "") << "closed without an answer";
  });
}

TEST_F(HttpsServerGuards, ConnectionsPastTheLimitAreClosedAndTheOthersServed) {
  HttpLimits limits;
  limits.max_connections = 1;
  StartServer(limits);
  test::RunAsync(io_, [&]() -> Awaitable<void> {
    auto first = co_await Connect();
    // The second connection is accepted and closed before any TLS.
    tcp::socket second(io_);
    co_await second.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), asio::use_awaitable);
    char b;
    auto [ec, n] = co_await second.async_read_some(asio::buffer(&b, 1), kUseTuple);
    EXPECT_TRUE(ec) << "the connection past the limit stays open";
    EXPECT_EQ(n, 0u);
    const std::string request =
        "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    co_await asio::async_write(*first, asio::buffer(request), asio::use_awaitable);
    const std::string answer = co_await ReadToEnd(*first);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  });
}

}  // namespace
}  // namespace brindlow::platform
