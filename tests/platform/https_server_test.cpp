// The HTTPS server's guards on a real loopback socket: a client that never finishes
// its request is cut off, connections past the limits (in all, from one address) are
// closed at once, and a kept-alive connection serves a bounded number of requests.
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

  using TlsStream = asio::ssl::stream<tcp::socket>;

  // A TLS connection from `from` (any loopback address) that has finished its
  // handshake; nothing when the server closed it before.
  Awaitable<std::unique_ptr<TlsStream>> TryConnect(const std::string& from = "127.0.0.1") {
    auto s = std::make_unique<TlsStream>(io_, client_tls_);
    s->next_layer().open(tcp::v4());
    s->next_layer().bind(tcp::endpoint(asio::ip::make_address(from), 0));
    co_await s->next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                           asio::use_awaitable);
    auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::client, kUseTuple);
    if (ec) co_return nullptr;
    co_return s;
  }
  Awaitable<std::unique_ptr<TlsStream>> Connect(const std::string& from = "127.0.0.1") {
    auto s = co_await TryConnect(from);
    if (!s) throw std::runtime_error("TLS handshake with the server failed");
    co_return s;
  }
  // Sends one request that ends the connection; the answer.
  static Awaitable<std::string> LastRequest(TlsStream& s) {
    const std::string request =
        "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    std::string answer = co_await ReadToEnd(s);
    co_return answer;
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

// A request that leaves the connection open for the next (HTTP/1.1's default).
constexpr const char* kKeepAliveRequest = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";

TEST_F(HttpsServerGuards, ConnectionsFromOneAddressAreBoundedAndOthersStillServed) {
  HttpLimits limits;
  limits.max_connections_per_address = 2;
  StartServer(limits);
  test::RunAsync(io_, [&]() -> Awaitable<void> {
    auto a = co_await Connect("127.0.0.1");
    auto b = co_await Connect("127.0.0.1");
    // The third from the same address is closed before any TLS.
    auto third = co_await TryConnect("127.0.0.1");
    EXPECT_FALSE(third) << "a third connection from one address was served";
    // Another address is not affected.
    auto other = co_await TryConnect("127.0.0.2");
    EXPECT_TRUE(other) << "a connection from another address was closed";
    std::string other_answer;
    if (other) other_answer = co_await LastRequest(*other);
    EXPECT_EQ(other_answer.rfind("HTTP/1.1 200 ", 0), 0u) << other_answer;
    // A connection that ended gives its place back (once the server has seen it end).
    const std::string a_answer = co_await LastRequest(*a);
    EXPECT_EQ(a_answer.rfind("HTTP/1.1 200 ", 0), 0u) << a_answer;
    a.reset();
    std::unique_ptr<TlsStream> again;
    for (int i = 0; i < 100 && !again; ++i) {
      again = co_await TryConnect("127.0.0.1");
      if (again) break;
      asio::steady_timer pause(io_, 20ms);
      co_await pause.async_wait(kUseTuple);
    }
    EXPECT_TRUE(again) << "the place of an ended connection was not given back";
    std::string again_answer;
    if (again) again_answer = co_await LastRequest(*again);
    EXPECT_EQ(again_answer.rfind("HTTP/1.1 200 ", 0), 0u) << again_answer;
    b.reset();
  });
}

TEST_F(HttpsServerGuards, AKeptAliveConnectionServesABoundedNumberOfRequests) {
  HttpLimits limits;
  limits.max_requests_per_connection = 3;
  StartServer(limits);
  test::RunAsync(io_, [&]() -> Awaitable<void> {
    auto s = co_await Connect();
    // Four requests sent at once: three are answered, the third saying the
    // connection ends, and the fourth is never read.
    std::string requests;
    for (int i = 0; i < 4; ++i) requests += kKeepAliveRequest;
    co_await asio::async_write(*s, asio::buffer(requests), asio::use_awaitable);
    const std::string answer = co_await ReadToEnd(*s);
    std::vector<std::string> heads;
    for (std::size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) {
      heads.push_back(answer.substr(at, answer.find("\r\n\r\n", at) - at));
    }
    EXPECT_EQ(heads.size(), 3u) << answer;
    for (std::size_t i = 0; i < heads.size(); ++i) {
      EXPECT_EQ(heads[i].rfind("HTTP/1.1 200 ", 0), 0u) << heads[i];
      const bool says_close = heads[i].find("Connection: close") != std::string::npos;
      EXPECT_EQ(says_close, i == 2) << "answer " << i << ":\n" << heads[i];
    }
  });
}

}  // namespace
}  // namespace brindlow::platform
