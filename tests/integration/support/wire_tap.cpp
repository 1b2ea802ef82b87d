#include "support/wire_tap.h"

#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace brindlow::itest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct WireTap::Impl {
  std::uint16_t target;
  std::uint16_t port = 0;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  // A list, because Copy keeps a pointer to its string while later connections append more.
  std::list<std::string> streams;  // one per direction of each connection
  std::uint64_t bytes = 0;

  // The first error on either socket, end of stream included, ends the loop and closes both, so
  // the opposite Copy on the same pair fails its next operation and ends too.
  asio::awaitable<void> Copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, std::string* seen) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      {
        // Recorded before it is written on, so that whatever a receiver has got is already
        // counted.
        std::lock_guard lock(mu);
        seen->append(buf.data(), n);
        bytes += n;
      }
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      auto in = std::make_shared<tcp::socket>(std::move(s));
      auto out = std::make_shared<tcp::socket>(io);
      auto [cec] = co_await out->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target), kTuple);
      if (cec) continue;
      std::string *up, *down;
      {
        std::lock_guard lock(mu);
        up = &streams.emplace_back();
        down = &streams.emplace_back();
      }
      asio::co_spawn(io, Copy(in, out, up), asio::detached);
      asio::co_spawn(io, Copy(out, in, down), asio::detached);
    }
  }
};

WireTap::WireTap(std::uint16_t target) : impl_(std::make_unique<Impl>()) {
  impl_->target = target;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

WireTap::~WireTap() {
  // Must come before the join: the pending accept would keep run() from returning.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t WireTap::port() const { return impl_->port; }

std::uint64_t WireTap::Bytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bytes;
}

bool WireTap::Saw(const std::string& text) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& s : impl_->streams) {
    if (s.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace brindlow::itest
