// Our QUIC against quic-go (Debian's package, built offline into tests/peers/quic): our
// client against the Go server and the Go client against our server, each checking the
// bytes byte-exact in both directions (the echo comes back unchanged, and each side's
// hash of what it received matches the sender's).
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quic_support.h"
#include "support/child_process.h"
#include "support/co_assert.h"
#include "yamux_support.h"

#ifndef QUIC_INTEROP_BYTES
// Defaults to 8 MiB (8 << 20 = 8388608 bytes); the guard lets a build define another size.
#define QUIC_INTEROP_BYTES (8u << 20)
#endif

namespace brindlow::net::quic::test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using yamux::test::ReadAllHashed;
using yamux::test::Received;
using yamux::test::SendPattern;
using yamux::test::Sha256;

constexpr std::size_t kBytes = QUIC_INTEROP_BYTES;

// Ends only our sending direction once the pattern is out, so the far end sees end of stream while
// our reading side stays open for the echo. The write side is closed even when sending failed;
// that error comes back in the result.
Awaitable<Result<std::string>> SendAndEnd(Conn& c, std::size_t n) {
  auto sha = co_await SendPattern(c, n);
  c.CloseWrite();
  co_return sha;
}

TEST(QuicInterop, OurClientAgainstTheGoServer) {
  CertFiles certs;
  brindlow::test::ChildProcess peer({QUIC_PEER, "server", "-cert", certs.cert, "-key", certs.key});
  const std::string listening = peer.ReadLine();
  // This line doubles as the ready signal: reading it before dialling means the server is already
  // listening. A match of rfind at position 0 is a starts-with test.
  ASSERT_EQ(listening.rfind("listening 127.0.0.1:", 0), 0u) << listening;
  const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));

  asio::io_context io;
  std::vector<std::pair<std::string, Received>> results;  // per stream: sent hash, echo
  yamux::test::RunAndDrain(
      io,
      [&]() -> Awaitable<void> {
        auto tls = NewClientTls("", "", certs.cert, "localhost");
        CO_ASSERT_OK(tls);
        auto conn = co_await Dial("127.0.0.1", port, *tls, {});
        CO_ASSERT_OK(conn);
        // Two streams at once: the big one and a small one beside it.
        auto one = co_await (*conn)->OpenStream();
        auto two = co_await (*conn)->OpenStream();
        CO_ASSERT_OK(one);
        CO_ASSERT_OK(two);
        // All four run at once because the echo comes back while the data is still going out.
        // Sending 8 MiB to the end before reading could stall both sides once the flow-control
        // windows fill. The results come back in operand order.
        auto [sent1, back1, sent2, back2] =
            co_await (SendAndEnd(**one, kBytes) && ReadAllHashed(**one) && SendAndEnd(**two, 100000) &&
                      ReadAllHashed(**two));
        CO_ASSERT_OK(sent1);
        CO_ASSERT_OK(back1);
        CO_ASSERT_OK(sent2);
        CO_ASSERT_OK(back2);
        results.push_back({*sent1, *back1});
        results.push_back({*sent2, *back2});
        (*conn)->Close();
      },
      300s);
  // A failed check inside the coroutine ends only the coroutine, so this stops the test before it
  // looks at results that were never stored.
  ASSERT_EQ(results.size(), 2u);
  // A set, because the Go server may finish the two streams in either order.
  std::set<std::string> want_lines;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& [sent, back] = results[i];
    const std::size_t size = i == 0 ? kBytes : 100000;
    EXPECT_EQ(back.bytes, size) << "stream " << i;
    EXPECT_EQ(back.sha, sent) << "the echo of stream " << i << " differs";
    want_lines.insert(fmt::format("{} {}", size, sent));
  }
  // What the Go server read, by its own count and hash.
  std::set<std::string> got_lines;
  for (int i = 0; i < 2; ++i) {
    const std::string line = peer.ReadLine();
    ASSERT_EQ(line.rfind("got ", 0), 0u) << line;
    // Drops "got " and the field after it, leaving "N SHA": in "got 0 100000 ab12" the search from
    // index 4 finds the space at 5, and the rest is "100000 ab12".
    got_lines.insert(line.substr(line.find(' ', 4) + 1));
  }
  EXPECT_EQ(got_lines, want_lines);
}

// Our server: echoes every stream and records the hash of what it read.
class EchoServer {
 public:
  // Throws on failure, since a constructor has no result to return. Port 0 lets the system choose
  // a free port, which Port() reports. The accept loop is only queued here and starts once io is
  // run.
  EchoServer(asio::io_context& io, const CertFiles& certs) {
    auto tls = NewServerTls(certs.cert, certs.key, "");
    if (!tls) throw std::runtime_error(tls.error().text());
    auto l = Listener::Listen(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, *tls, {});
    if (!l) throw std::runtime_error(l.error().text());
    listener_ = std::move(l).value();
    asio::co_spawn(io, AcceptLoop(), asio::detached);
  }
  std::uint16_t Port() const { return listener_->Port(); }
  // Returns a copy taken under the lock, because the echo coroutines insert on the network thread
  // while a test may call this from its own.
  std::set<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::size_t Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  void Close() { listener_->Close(); }

 private:
  // Any accept error ends the loop. Each connection gets its own coroutine, so a slow one does not
  // hold up the next accept.
  Awaitable<void> AcceptLoop() {
    for (;;) {
      auto conn = co_await listener_->Accept();
      if (!conn) co_return;
      {
        std::lock_guard lock(mu_);
        // Counts only connections that Accept handed over, before any stream is opened on them; a
        // refused handshake must leave this at zero.
        ++accepted_;
      }
      // Shared, because the echoes of its streams may outlast the loop that accepts them.
      std::shared_ptr<Connection> shared = std::move(conn).value();
      asio::co_spawn(co_await asio::this_coro::executor, ServeStreams(shared), asio::detached);
    }
  }
  Awaitable<void> ServeStreams(std::shared_ptr<Connection> conn) {
    for (;;) {
      auto stream = co_await conn->AcceptStream();
      if (!stream) co_return;
      std::shared_ptr<Conn> s = std::move(stream).value();
      asio::co_spawn(co_await asio::this_coro::executor, Echo(conn, s), asio::detached);
    }
  }
  // The body never touches `keep`; holding it keeps the connection alive until this stream is
  // done. Both pointers are taken by value so that they live in the coroutine frame after the
  // caller has moved on.
  Awaitable<void> Echo(std::shared_ptr<Connection> keep, std::shared_ptr<Conn> s) {
    Sha256 sha;
    std::size_t total = 0;
    std::vector<unsigned char> buf(50 * 1000);
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kUseTuple);
      // A read may deliver bytes together with an error, so they are hashed and echoed before the
      // error is looked at.
      sha.Update(buf.data(), n);
      total += n;
      if (n > 0) {
        auto [wec, w] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), kUseTuple);
        // Leaving here records nothing, so a broken echo shows up as a missing entry in the
        // received set.
        if (wec) co_return;
      }
      if (ec == asio::error::eof) break;
      if (ec) co_return;
    }
    // Nothing suspends between ending the echo and the insert. Once the client has seen the end of
    // the stream, joining the network thread therefore also waits for the record. The lock is
    // likewise never held across a co_await.
    s->CloseWrite();
    std::lock_guard lock(mu_);
    received_.insert(fmt::format("{} {}", total, sha.HexDigest()));
  }

  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::set<std::string> received_;
  std::size_t accepted_ = 0;
};

// Runs an EchoServer on a network thread while the test talks to the Go client.
struct ServerThread {
  // Declaration order matters: the server is built from the certificates and the context, so both
  // must exist before it and outlive it.
  CertFiles certs;
  asio::io_context io;
  std::optional<EchoServer> server;
  // Keeps io.run() from returning while no operation is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread net;
  ServerThread() {
    server.emplace(io, certs);
    work.emplace(io.get_executor());
    // Started last, so the network thread finds the server complete and its accept loop already
    // queued.
    net = std::thread([this] { io.run(); });
  }
  ~ServerThread() { Stop(); }
  // Can be called twice: a test calls it before checking results and the destructor calls it
  // again, when the thread is no longer joinable. After the join no handler runs, so the server's
  // records are final.
  void Stop() {
    if (!net.joinable()) return;
    asio::post(io, [this] { server->Close(); });
    work.reset();
    io.stop();
    net.join();
  }
  brindlow::test::ChildProcess GoClient(std::vector<std::string> extra) {
    std::vector<std::string> argv = {QUIC_PEER, "client", "-ca", certs.cert, "-name", "localhost"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(fmt::format("127.0.0.1:{}", server->Port()));
    return brindlow::test::ChildProcess(argv);
  }
};

TEST(QuicInterop, TheGoClientAgainstOurServer) {
  ServerThread t;
  auto client = t.GoClient({"-bytes", std::to_string(kBytes), "-streams", "3"});
  // The three streams carry the same bytes, so their lines collapse into one entry here, as they
  // do in the server's set.
  std::set<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    const std::string line = client.ReadLine();
    // "sent N SHA echo ok"
    ASSERT_EQ(line.rfind("sent ", 0), 0u) << line;
    ASSERT_NE(line.find(" echo ok"), std::string::npos) << line;
    // Cuts out "N SHA", the form the server records: in "sent 10 ab echo ok" the " echo" starts at
    // 10, so 5 characters from index 5 give "10 ab".
    sent.insert(line.substr(5, line.find(" echo") - 5));
  }
  t.Stop();
  EXPECT_EQ(sent.size(), 1u) << "every stream carries the same sequence";
  EXPECT_EQ(t.server->Received(), sent) << "what our server read differs from what the Go client sent";
}

TEST(QuicInterop, OurServerRefusesAnotherApplicationProtocol) {
  ServerThread t;
  // The application protocol is agreed during the TLS handshake, so the mismatch has to fail the
  // dial itself, before any stream exists.
  auto client = t.GoClient({"-alpn", "h3", "-bytes", "10"});
  const std::string line = client.ReadLine();
  EXPECT_EQ(line.rfind("error: dial:", 0), 0u) << line;
  t.Stop();
  EXPECT_EQ(t.server->Accepted(), 0u);
}

}  // namespace
}  // namespace brindlow::net::quic::test
