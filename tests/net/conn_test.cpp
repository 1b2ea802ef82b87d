/*
 * Tests the pipe, TCP and TLS connections, mostly through RoundTrip, which drives both ends with
 * the generic Asio read and write algorithms. Operations that depend on each other, such as dial
 * and accept or the two handshakes, are joined with && so that both make progress on the single
 * io_context. Inside coroutines a failed precondition is reported with EXPECT and followed by
 * co_return, since the plain ASSERT macros use a return statement that a coroutine does not allow.
 * The TLS tests share a fixture that makes the client trust the server's own certificate.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/time.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "support/certs.h"
#include "support/run.h"

namespace brindlow::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::RunAsync;

// Writes `text` on a and reads it back on b through the generic Asio algorithms.
Awaitable<std::string> RoundTrip(Conn& a, Conn& b, std::string text) {
  // async_read stops once the buffer is full, so its size decides how many bytes are awaited.
  std::string got(text.size(), '\0');
  // Both sides must run at once. With an 8-byte pipe and a 26-byte text, a write awaited alone
  // would fill the pipe and wait for a reader that had not started.
  co_await (asio::async_write(a, asio::buffer(text), asio::use_awaitable) &&
            asio::async_read(b, asio::buffer(got), asio::use_awaitable));
  co_return got;
}

TEST(Pipe, CarriesDataBothWaysAndEndsWithEOF) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto [a, b] = Pipe(co_await asio::this_coro::executor, 8);  // tiny buffer: writers must wait
    EXPECT_EQ(co_await RoundTrip(*a, *b, "hello through a small pipe"), "hello through a small pipe");
    EXPECT_EQ(co_await RoundTrip(*b, *a, "and back"), "and back");

    // Four bytes fit in the 8-byte pipe, so this write finishes with no reader waiting. The
    // std::string keeps the literal's terminating zero out of the data, and the temporary lives
    // until the co_await completes.
    co_await asio::async_write(*a, asio::buffer(std::string("tail")), asio::use_awaitable);
    a->Close();
    a->Close();  // idempotent
    char buf[16];
    auto [ec1, n1] = co_await b->async_read_some(asio::buffer(buf), kUseTuple);
    EXPECT_FALSE(ec1);
    EXPECT_EQ(std::string(buf, n1), "tail");  // data written before close still arrives
    // EOF comes after the buffered bytes have been drained, not in place of them.
    auto [ec2, n2] = co_await b->async_read_some(asio::buffer(buf), kUseTuple);
    EXPECT_EQ(ec2, asio::error::eof);
    // The reverse direction is gone too: writing towards a closed end fails instead of filling the
    // buffer.
    auto [ec3, n3] = co_await b->async_write_some(asio::buffer("x", 1), kUseTuple);
    EXPECT_EQ(ec3, asio::error::broken_pipe);
    auto [ec4, n4] = co_await a->async_read_some(asio::buffer(buf), kUseTuple);
    EXPECT_TRUE(ec4);  // the closed end itself refuses
  });
}

TEST(Pipe, CancellingContextEndsPendingRead) {
  asio::io_context io;
  // The a end stays open throughout, so the pending read cannot end with EOF and cancellation is
  // what finishes it.
  auto [a, b] = Pipe(io.get_executor());
  auto ctx = WithCancel(Background());
  ErrorCode seen;
  auto task = Task::Start(io.get_executor(), ctx, "reader", [&](ContextPtr) -> Awaitable<void> {
    char buf[4];
    auto [ec, n] = co_await b->async_read_some(asio::buffer(buf), kUseTuple);
    seen = ec;
  });
  RunAsync(io, [&]() -> Awaitable<void> {
    // Gives the reader time to suspend inside its read, so that the cancel hits a pending
    // operation and not a task yet to start.
    co_await Sleep(5ms);
    ctx->Cancel();
    // The task writes to seen by reference; joining it makes the value final before it is checked.
    co_await task.Join();
  });
  EXPECT_EQ(seen, asio::error::operation_aborted);
  // The pipe still works for a later reader.
  RunAsync(io, [&]() -> Awaitable<void> { EXPECT_EQ(co_await RoundTrip(*a, *b, "ok"), "ok"); });
}

TEST(Tcp, DialListenExchangeAndOptions) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which Port() then reports to the dialer.
    auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    if (!listener.ok()) co_return;
    DialOptions opts;
    opts.keepalive = 7s;
    opts.local_address = "127.0.0.1";
    auto [client, server] =
        co_await (DialTcp("127.0.0.1", listener->Port(), opts) && listener->Accept());
    EXPECT_TRUE(client.ok() && server.ok());
    if (!client.ok() || !server.ok()) co_return;
    // Each end's remote address must be the other's local one, including the client's ephemeral
    // port.
    EXPECT_EQ((*client)->RemoteAddr(), (*server)->LocalAddr());
    EXPECT_EQ((*client)->LocalAddr(), (*server)->RemoteAddr());
    EXPECT_EQ((*client)->LocalAddr().network, "tcp");

    // The socket options are not reachable through Conn, so the test goes down to the native
    // handle.
    auto* tcp = dynamic_cast<TcpConn*>(client->get());
    int on = 0, idle = 0;
    socklen_t len = sizeof on;
    getsockopt(tcp->socket().native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    // getsockopt uses len as both input and output, so it is set again before the second call.
    len = sizeof idle;
    getsockopt(tcp->socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    EXPECT_EQ(on, 1);
    // TCP_KEEPIDLE counts in seconds, so the 7s option reads back as 7.
    EXPECT_EQ(idle, 7);

    EXPECT_EQ(co_await RoundTrip(**client, **server, std::string(200000, 'z')), std::string(200000, 'z'));
    (*client)->Close();
    (*client)->Close();
    char buf[8];
    auto [ec, n] = co_await (*server)->async_read_some(asio::buffer(buf), kUseTuple);
    EXPECT_EQ(ec, asio::error::eof);
  });
}

TEST(Tcp, DialErrors) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::uint16_t port;
    {
      // Borrows a port and gives it up again, so that the dial below meets a port with no
      // listener.
      auto l = TcpListener::Listen(ex, "127.0.0.1", 0);
      port = l->Port();
      l->Close();
    }
    auto refused = co_await DialTcp("127.0.0.1", port);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");

    // Named, not a temporary: GCC 12 destroys aggregate temporaries in co_await arguments twice.
    DialOptions foreign_local;
    foreign_local.local_address = "203.0.113.9";
    auto bad_local = co_await DialTcp("127.0.0.1", port, foreign_local);
    EXPECT_FALSE(bad_local.ok());

    // Rejected are a missing port, a port above 65535, and a host with a colon but no brackets,
    // where the split would be ambiguous. An empty host is accepted, as in a listen address.
    struct {
      const char* in;
      bool ok;
    } cases[] = {{"1.2.3.4:80", true}, {"[::1]:443", true}, {"host", false}, {"h:99999", false}, {"a:b:1", false},
                 {":7000", true}};
    for (auto& c : cases) EXPECT_EQ(SplitHostPort(c.in).ok(), c.ok) << c.in;
    // The brackets are syntax for the port split and are not part of the host.
    EXPECT_EQ(SplitHostPort("[::1]:443")->first, "::1");
  });
}

// Holds one context per side, set up from the same self-signed certificate for the names
// tunnel.example and localhost.
class TlsOverPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = test::SelfSigned({"tunnel.example", "localhost"});
    server_ctx.use_certificate_chain(asio::buffer(pair.cert_pem));
    server_ctx.use_private_key(asio::buffer(pair.key_pem), asio::ssl::context::pem);
    // A self-signed certificate is its own issuer, so adding it as an authority lets the chain
    // verify. What is left to fail is the name check.
    client_ctx.add_certificate_authority(asio::buffer(pair.cert_pem));
    client_ctx.set_verify_mode(asio::ssl::verify_peer);
    client_ctx.set_default_verify_paths();
  }
  asio::ssl::context server_ctx{asio::ssl::context::tls_server};
  asio::ssl::context client_ctx{asio::ssl::context::tls_client};
};

TEST_F(TlsOverPipe, HandshakeAndDataOverAnyConn) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto [a, b] = Pipe(co_await asio::this_coro::executor);
    TlsConn client(std::move(a), client_ctx), server(std::move(b), server_ctx);
    auto [cerr, serr] = co_await (client.ClientHandshake("tunnel.example") && server.ServerHandshake());
    EXPECT_FALSE(cerr) << cerr.text();
    EXPECT_FALSE(serr) << serr.text();
    EXPECT_EQ(co_await RoundTrip(client, server, "secret payload"), "secret payload");
    // A TLS record carries at most 16384 bytes of plaintext, so 100000 bytes need at least seven
    // records and the reader has to join them.
    EXPECT_EQ(co_await RoundTrip(server, client, std::string(100000, 'q')), std::string(100000, 'q'));
    // The client wraps end a, so it reports the address of b: TLS passes on the addresses of the
    // connection below.
    EXPECT_EQ(client.RemoteAddr().address, "pipe-b");
  });
}

TEST_F(TlsOverPipe, WrongServerNameFailsVerification) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto [a, b] = Pipe(co_await asio::this_coro::executor);
    TlsConn client(std::move(a), client_ctx), server(std::move(b), server_ctx);
    // The handshakes return errors as values, so || takes whichever finishes first, even a failed
    // one, and cancels the other. Index 0 is the client.
    auto r = co_await (client.ClientHandshake("other.example") || server.ServerHandshake());
    // Whichever side finishes first, the client must not accept the certificate.
    if (r.index() == 0) {
      EXPECT_TRUE(std::get<0>(r));
    } else {
      auto cerr = co_await client.ClientHandshake("other.example");
      EXPECT_TRUE(cerr);
    }
  });
}

}  // namespace
}  // namespace brindlow::net
