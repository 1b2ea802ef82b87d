// Throughput of yamux streams over loopback TCP beside a raw TCP connection in the
// same run (MB/s and the ratio to raw TCP), heap allocations per data frame in steady
// state, and the memory one idle stream costs with 1000 streams open.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <new>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp.h"
#include "net/yamux/session.h"

// Counting allocator: live bytes and calls, so the benchmark can report allocations
// per frame and memory per stream.
namespace {
std::atomic<std::size_t> g_news{0};
std::atomic<std::size_t> g_live_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  g_news.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace brindlow;
using namespace std::chrono_literals;
namespace yamux = net::yamux;

constexpr std::size_t kPayload = 64 << 20;  // bytes per iteration, whatever the split
constexpr std::size_t kChunk = 256 * 1024;  // size of each application write

Awaitable<std::pair<net::ConnPtr, net::ConnPtr>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = net::TcpListener::Listen(ex, "127.0.0.1", 0);
  auto dialed = co_await net::DialTcp("127.0.0.1", listener->Port());
  auto accepted = co_await listener->Accept();
  co_return std::make_pair(std::move(*dialed), std::move(*accepted));
}

Awaitable<void> Send(net::Conn& c, std::size_t total) {
  std::vector<char> chunk(kChunk, 'y');
  while (total > 0) {
    const std::size_t n = std::min(total, chunk.size());
    auto [ec, w] = co_await asio::async_write(c, asio::buffer(chunk.data(), n), kUseTuple);
    if (ec) throw std::runtime_error("send: " + ec.message());
    total -= n;
  }
}

Awaitable<void> Drain(net::Conn& c, std::size_t total) {
  std::vector<char> buf(64 * 1024);
  while (total > 0) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) throw std::runtime_error("drain: " + ec.message());
    total -= std::min(total, n);
  }
}

// Runs the coroutines to completion on io.
void RunAll(asio::io_context& io, std::vector<Awaitable<void>> ops) {
  for (auto& op : ops) asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
}

yamux::Config BenchConfig() {
  auto cfg = yamux::TunnelConfig(30s, nullptr);
  cfg.enable_keepalive = false;  // nothing but data on the wire
  return cfg;
}

void BM_RawTcp(benchmark::State& state) {
  asio::io_context io{1};
  std::pair<net::ConnPtr, net::ConnPtr> pair;
  asio::co_spawn(io, TcpPair(), [&](std::exception_ptr, std::pair<net::ConnPtr, net::ConnPtr> p) { pair = std::move(p); });
  io.run();
  std::size_t news = 0;
  std::int64_t iterations = 0;
  for (auto _ : state) {
    std::vector<Awaitable<void>> ops;
    ops.push_back(Send(*pair.first, kPayload));
    ops.push_back(Drain(*pair.second, kPayload));
    const std::size_t before = g_news.load();
    RunAll(io, std::move(ops));
    if (iterations++ > 0) news += g_news.load() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  // Per 64 KiB moved, the unit the yamux figure uses: what Conn over TCP costs alone.
  const double units = static_cast<double>(kPayload) / (64 * 1024) * static_cast<double>(iterations - 1);
  if (iterations > 1) state.counters["allocs_per_64k"] = static_cast<double>(news) / units;
}

// Streams of one session; each carries kPayload / streams bytes per iteration.
void BM_Yamux(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  asio::io_context io{1};
  std::unique_ptr<yamux::Session> client, server;
  std::vector<net::ConnPtr> out, in;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    auto [a, b] = co_await TcpPair();
    client = yamux::Session::Client(std::move(a), BenchConfig());
    server = yamux::Session::Server(std::move(b), BenchConfig());
    for (std::size_t i = 0; i < streams; ++i) {
      auto o = co_await client->OpenStream();
      out.push_back(std::move(*o));
      auto s = co_await server->AcceptStream();
      in.push_back(std::move(*s));
    }
  }, asio::detached);
  io.run_for(5s);
  const std::size_t each = kPayload / streams;
  std::size_t news = 0;
  std::int64_t iterations = 0;
  for (auto _ : state) {
    std::vector<Awaitable<void>> ops;
    for (std::size_t i = 0; i < streams; ++i) {
      ops.push_back(Send(*out[i], each));
      ops.push_back(Drain(*in[i], each));
    }
    const std::size_t before = g_news.load();
    // The session's reader and writer keep running; run until the streams are done.
    std::size_t remaining = ops.size();
    for (auto& op : ops) asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      --remaining;
    });
    io.restart();
    while (remaining > 0) io.run_one();
    // Skip the first iteration: it warms the buffer pool and Asio's recycling caches.
    if (iterations++ > 0) news += g_news.load() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  // Data frames are cut at 64 KiB; the coroutines above allocate their own frames
  // and buffers once per stream per iteration, which is counted too.
  const double frames = static_cast<double>(kPayload) / (64 * 1024) * static_cast<double>(iterations - 1);
  if (iterations > 1) state.counters["allocs_per_64k"] = static_cast<double>(news) / frames;
  out.clear();
  in.clear();
  client.reset();
  server.reset();
  io.restart();
  io.run_for(100ms);
}

// Memory of 1000 idle streams, both ends in this process: bytes per stream per side.
void BM_IdleStreamMemory(benchmark::State& state) {
  constexpr std::size_t kStreams = 1000;
  for (auto _ : state) {
    asio::io_context io{1};
    std::unique_ptr<yamux::Session> client, server;
    std::vector<net::ConnPtr> out, in;
    std::size_t before = 0, after = 0;
    bool done = false;
    asio::co_spawn(io, [&]() -> Awaitable<void> {
      auto [a, b] = co_await TcpPair();
      client = yamux::Session::Client(std::move(a), BenchConfig());
      server = yamux::Session::Server(std::move(b), BenchConfig());
      // One stream first, so the session's own buffers are not counted per stream.
      auto o = co_await client->OpenStream();
      auto s = co_await server->AcceptStream();
      co_await client->Ping();
      out.reserve(kStreams + 1);
      in.reserve(kStreams + 1);
      out.push_back(std::move(*o));
      in.push_back(std::move(*s));
      before = g_live_bytes.load();
      for (std::size_t i = 0; i < kStreams; ++i) {
        auto o2 = co_await client->OpenStream();
        out.push_back(std::move(*o2));
        auto s2 = co_await server->AcceptStream();
        in.push_back(std::move(*s2));
      }
      co_await client->Ping();  // every SYN and ACK has been written and read
      after = g_live_bytes.load();
      done = true;
    }, asio::detached);
    while (!done) io.run_one();
    state.counters["bytes_per_idle_stream_per_side"] =
        static_cast<double>(after - before) / static_cast<double>(2 * kStreams);
    out.clear();
    in.clear();
    client.reset();
    server.reset();
    io.restart();
    io.run_for(100ms);
  }
}

BENCHMARK(BM_RawTcp)->Name("throughput/raw_tcp")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Yamux)->Name("throughput/yamux_streams")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_IdleStreamMemory)->Name("memory/idle_streams_1000")->Iterations(1)->Unit(benchmark::kMillisecond);

// Prints each throughput beside raw TCP's from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      rates_[name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto raw = rates_.find("throughput/raw_tcp");
    if (raw == rates_.end() || raw->second <= 0) return;
    std::printf("\n%-34s %10s %8s\n", "benchmark", "MB/s", "x raw");
    for (const auto& [name, rate] : rates_)
      std::printf("%-34s %10.1f %8.2f\n", name.c_str(), rate / 1e6, rate / raw->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
