// Throughput and allocations of a relay between two loopback TCP connections: through
// Conn (net::Copy, pooled 16 KiB buffer) beside a plain socket-to-socket copy with a
// stack buffer of the same size. Every heap allocation of the process is counted.
#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/buffer_pool.h"
#include "net/copy.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "support/certs.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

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

Awaitable<void> Feed(tcp::socket& s, std::size_t payload) {
  std::vector<char> chunk(256 * 1024, 'x');
  std::size_t left = payload;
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
  std::array<char, net::kCopyBufferSize> buf;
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
  out.CloseWrite();
}

// TLS in front of the relay: the source sends through a TLS client, the relay reads
// through the TLS server side and copies the plaintext on.
struct TlsSetup {
  TlsSetup() {
    auto pair = test::SelfSigned({"relay.bench"});
    server.use_certificate_chain(asio::buffer(pair.cert_pem));
    server.use_private_key(asio::buffer(pair.key_pem), asio::ssl::context::pem);
    client.add_certificate_authority(asio::buffer(pair.cert_pem));
  }
  asio::ssl::context server{asio::ssl::context::tls_server};
  asio::ssl::context client{asio::ssl::context::tls_client};
};

TlsSetup& Tls() {
  static TlsSetup t;
  return t;
}

Awaitable<void> TlsFeedAndRelay(Loopback& lb, std::size_t payload) {
  using namespace asio::experimental::awaitable_operators;
  net::TlsConn src(std::make_unique<net::TcpConn>(std::move(lb.source)), Tls().client);
  net::TlsConn in(std::make_unique<net::TcpConn>(std::move(lb.relay_in)), Tls().server);
  net::TcpConn out(std::move(lb.relay_out));
  co_await (src.ClientHandshake("relay.bench") && in.ServerHandshake());
  auto feed = [&]() -> Awaitable<void> {
    std::vector<char> chunk(256 * 1024, 'x');
    for (std::size_t left = payload; left > 0;) {
      auto n = std::min(left, chunk.size());
      co_await asio::async_write(src, asio::buffer(chunk.data(), n), asio::use_awaitable);
      left -= n;
    }
    co_await src.async_shutdown(asio::use_awaitable);
  };
  auto relay = [&]() -> Awaitable<void> {
    co_await net::Copy(out, in);
    out.CloseWrite();
  };
  co_await (feed() && relay());
}

enum class Path { kPlain, kConn, kTlsConn };

// Relays `payload` bytes once; returns the heap allocations made meanwhile.
template <Path kPath>
std::uint64_t RunRelay(std::size_t payload) {
  const auto before = g_allocations.load(std::memory_order_relaxed);
  Loopback lb;
  asio::co_spawn(lb.io, Drain(lb.sink), asio::detached);
  if constexpr (kPath == Path::kTlsConn) {
    asio::co_spawn(lb.io, TlsFeedAndRelay(lb, payload), asio::detached);
  } else {
    asio::co_spawn(lb.io, Feed(lb.source, payload), asio::detached);
    if constexpr (kPath == Path::kConn) {
      asio::co_spawn(lb.io, ConnRelay(lb.relay_in, lb.relay_out), asio::detached);
    } else {
      asio::co_spawn(lb.io, PlainRelay(lb.relay_in, lb.relay_out), asio::detached);
    }
  }
  lb.io.run();
  return g_allocations.load(std::memory_order_relaxed) - before;
}

template <Path kPath>
void BM_Relay(benchmark::State& state) {
  std::uint64_t allocations = 0;
  for (auto _ : state) allocations += RunRelay<kPath>(kPayload);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  state.counters["allocs_per_iter"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());

  // Allocations that grow with the bytes relayed, per 16 KiB: setting up connections and
  // coroutines costs the same for both sizes and cancels out. A read moves at most
  // 16 KiB, so there are at least this many chunks and the figure bounds the
  // allocations per chunk from above.
  const auto small = RunRelay<kPath>(kPayload / 4);
  const auto large = RunRelay<kPath>(kPayload);
  const double chunks = static_cast<double>(kPayload - kPayload / 4) / net::kCopyBufferSize;
  state.counters["allocs_per_chunk"] = (static_cast<double>(large) - static_cast<double>(small)) / chunks;
  if constexpr (kPath != Path::kPlain) state.counters["pool_allocs"] = static_cast<double>(pool::GetStats().allocated);
}

// Conn against plain in pairs: each iteration relays the same payload both ways, one
// right after the other (the order alternating), and the counter is the median of the
// per-pair throughput ratios. Two separate benchmarks a few seconds apart see different
// machine load; a pair sees nearly the same.
void BM_ConnOverPlain(benchmark::State& state) {
  std::vector<double> ratios;
  bool conn_first = false;
  for (auto _ : state) {
    auto timed = [](auto run) {
      const auto start = std::chrono::steady_clock::now();
      run(kPayload);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double plain = 0, conn = 0;
    if (conn_first) conn = timed(RunRelay<Path::kConn>);
    plain = timed(RunRelay<Path::kPlain>);
    if (!conn_first) conn = timed(RunRelay<Path::kConn>);
    conn_first = !conn_first;
    ratios.push_back(plain / conn);  // throughput ratio: time plain / time conn
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kPayload));
  std::sort(ratios.begin(), ratios.end());
  state.counters["conn_over_plain"] = ratios[ratios.size() / 2];
  state.counters["pairs"] = static_cast<double>(ratios.size());
}

BENCHMARK(BM_Relay<Path::kPlain>)->Name("relay/plain_socket")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Relay<Path::kConn>)->Name("relay/conn_pooled_16k")->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Throughput here is TLS's; the figure to watch is allocs_per_chunk.
BENCHMARK(BM_Relay<Path::kTlsConn>)->Name("relay/tls_in_conn_out")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ConnOverPlain)->Name("relay/conn_over_plain_paired")->Unit(benchmark::kMillisecond)->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
