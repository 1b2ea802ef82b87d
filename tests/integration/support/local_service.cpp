/*
 * Serves loopback connections for the tests with coroutines that all run on one thread per
 * LocalService. Accept() counts each connection and starts a Serve() for it, which runs the
 * handler for the service's kind, closes the socket and counts it out again. The counters and the
 * recorded PROXY lines are shared with the test's thread, so they are touched under mu, and
 * changes are announced through cv for the Wait methods.
 */
#include "support/local_service.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace brindlow::itest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Makes an operation return its error code as the first element of a tuple instead of throwing, so
// a peer that hangs up simply ends its handler.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct LocalService::Impl {
  ServiceKind kind;
  std::string label;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Guards the counters and proxy_lines, which the service thread writes and the test reads.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t accepted = 0;
  std::size_t open = 0;
  std::vector<std::string> proxy_lines;

  // Adding an open_delta of -1 to the unsigned counter wraps around and so subtracts one; open
  // cannot fall below zero because Serve takes off only what Accept added.
  void Changed(int accepted_delta, int open_delta) {
    std::lock_guard lock(mu);
    accepted += accepted_delta;
    open += open_delta;
    cv.notify_all();
  }

  asio::awaitable<void> Echo(tcp::socket& s, std::vector<char> buf) {
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> DigestSink(tcp::socket& s) {
    unsigned char header[8];
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(header), kTuple);
    if (ec) co_return;
    std::uint64_t left = 0;
    // The first byte is the most significant: a header of six zero bytes, then 1 and 2, gives 1 *
    // 256 + 2 = 258.
    for (unsigned char b : header) left = left << 8 | b;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::vector<char> buf(256 * 1024);
    while (left > 0) {
      // Never asks for more than the announced length, so left cannot underflow.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto [rec, got] = co_await s.async_read_some(asio::buffer(buf.data(), want), kTuple);
      if (rec) break;
      EVP_DigestUpdate(md, buf.data(), got);
      left -= got;
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    // A peer that ends early leaves left above zero and gets no digest, only the close.
    if (left == 0) co_await asio::async_write(s, asio::buffer(digest, len), kTuple);
  }

  asio::awaitable<void> ProxyLine(tcp::socket& s) {
    // The limit also bounds the wait: 512 bytes without a line end make the read fail, and the
    // connection is closed.
    asio::streambuf head(512);  // haproxy's v1 line is at most 107 bytes
    auto [ec, n] = co_await asio::async_read_until(s, head, "\r\n", kTuple);
    if (ec) co_return;
    // n counts up to and including the line end, so n - 2 drops "\r\n". The buffer may hold more
    // than n bytes.
    std::string line(static_cast<const char*>(head.data().data()), n - 2);
    head.consume(n);
    {
      std::lock_guard lock(mu);
      proxy_lines.push_back(line);
      cv.notify_all();
    }
    // Bytes read past the line belong to the payload.
    if (head.size() > 0) {
      // These bytes must go back before Echo starts reading, or the echoed payload would be
      // incomplete.
      auto [wec, w] = co_await asio::async_write(s, head.data(), kTuple);
      if (wec) co_return;
    }
    co_await Echo(s, std::vector<char>(16384));
  }

  asio::awaitable<void> HttpLabel(tcp::socket& s) {
    asio::streambuf head(16384);
    auto [ec, n] = co_await asio::async_read_until(s, head, "\r\n\r\n", kTuple);
    if (ec) co_return;
    std::string request(static_cast<const char*>(head.data().data()), n);
    std::string host;
    // Each round moves to the start of the next line; the first one thereby skips the request
    // line. Only the spellings "Host:" and "host:" are matched, and without either the answer is
    // the label and a space.
    for (std::size_t at = 0; (at = request.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      if (request.compare(at, 5, "Host:") == 0 || request.compare(at, 5, "host:") == 0) {
        auto end = request.find("\r\n", at);
        host = request.substr(at + 5, end - at - 5);
        host.erase(0, host.find_first_not_of(' '));
        break;
      }
    }
    const std::string body = label + " " + host;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(s, asio::buffer(answer), kTuple);
  }

  // Reads until the peer ends the connection, so that its end shows in Open().
  asio::awaitable<void> Drop(tcp::socket& s) {
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
    }
  }

  // The socket is taken by value, so it lives in this coroutine's frame as long as the handler
  // that holds a reference to it.
  asio::awaitable<void> Serve(tcp::socket s) {
    switch (kind) {
      case ServiceKind::kEcho: co_await Echo(s, std::vector<char>(65536)); break;
      case ServiceKind::kDigestSink: co_await DigestSink(s); break;
      case ServiceKind::kProxyLine: co_await ProxyLine(s); break;
      case ServiceKind::kHttpLabel: co_await HttpLabel(s); break;
      case ServiceKind::kSilent: co_await Drop(s); break;
    }
    boost::system::error_code ignored;
    s.close(ignored);
    // Comes after the close, so a test that sees Open() drop knows that this side has let go of
    // the socket.
    Changed(0, -1);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kTuple);
      // Ends the loop when the acceptor is cancelled or closed; another error costs only that one
      // connection.
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      // Counted before the handler starts, so a client that has received an answer is already
      // included in Accepted().
      Changed(1, 1);
      asio::co_spawn(io, Serve(std::move(s)), asio::detached);
    }
  }
};

LocalService::LocalService(ServiceKind kind, std::string label) : impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
  impl_->label = std::move(label);
  // Port 0 lets the system pick a free one; port_ is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

// The thread must be joined before impl_ goes, since it runs on the context inside it. Connections
// still open are dropped, not finished.
LocalService::~LocalService() {
  impl_->io.stop();
  impl_->thread.join();
}

std::size_t LocalService::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t LocalService::Open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

// Needs the exact number at the moment of a check. Waiting for 0 succeeds at once if nothing has
// connected yet, so wait for the accepted count first when that matters.
bool LocalService::WaitOpen(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->open == n; });
}

// The accepted count only grows, so at least n is enough and a late check cannot miss it.
bool LocalService::WaitAccepted(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->accepted >= n; });
}

std::vector<std::string> LocalService::ProxyLines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->proxy_lines;
}

}  // namespace brindlow::itest
