// Throughput of a relay between two loopback TCP connections: through Conn with a
// pooled 16 KiB buffer, beside a plain socket-to-socket copy with a stack buffer.
#include <array>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/buffer_pool.h"
#include "net/copy.h"
#include "net/tcp.h"

namespace {

using namespace brindlow;
using asio::ip::tcp;

constexpr std::size_t kPayload = 64 << 20;  // bytes relayed per iteration

// source --> [relay in] relay [relay out] --> sink, all on one io_context thread.
struct Loopback {
  asio::io_context io{1};
  tcp::socket source{io}, relay_in{io}, relay_out{io}, sink{io};
  Loopback() {
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    source.connect(a.local_endpoint());
    a.accept(relay_in);
    relay_out.connect(a.local_endpoint());
    a.accept(sink);
  }
};

Awaitable<void> Feed(tcp::socket& s) {
  std::vector<char> chunk(256 * 1024, 'x');
  std::size_t left = kPayload;
  while (left > 0) {
    auto n = std::min(left, chunk.size());
    co_await asio::async_write(s, asio::buffer(chunk.data(), n), asio::use_awaitable);
    left -= n;
  }
  s.shutdown(tcp::socket::shutdown_send);
}

Awaitable<void> Drain(tcp::socket& s) {
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec) co_return;
  }
}

Awaitable<void> PlainRelay(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kUseTuple);
    if (n > 0) co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::use_awaitable);
    if (ec) break;
  }
  to.shutdown(tcp::socket::shutdown_send);
}

Awaitable<void> ConnRelay(tcp::socket& from, tcp::socket& to) {
  net::TcpConn in(std::move(from)), out(std::move(to));
  co_await net::Copy(out, in);
  out.socket().shutdown(tcp::socket::shutdown_send);
}

template <bool kThroughConn>
void BM_Relay(benchmark::State& state) {
  for (auto _ : state) {
    Loopback lb;
    asio::co_spawn(lb.io, Feed(lb.source), asio::detached);
    asio::co_spawn(lb.io, Drain(lb.sink), asio::detached);
    if constexpr (kThroughConn) asio::co_spawn(lb.io, ConnRelay(lb.relay_in, lb.relay_out), asio::detached);
    else asio::co_spawn(lb.io, PlainRelay(lb.relay_in, lb.relay_out), asio::detached);
    lb.io.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  if constexpr (kThroughConn) {
    auto stats = pool::GetStats();
    state.counters["pool_allocs"] = static_cast<double>(stats.allocated);
  }
}

BENCHMARK(BM_Relay<false>)->Name("relay/plain_socket")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Relay<true>)->Name("relay/conn_pooled_16k")->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
