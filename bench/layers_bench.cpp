// Throughput of the stream layers beside raw OpenSSL AES-128-CFB on the same buffers,
// and heap allocations per relayed 16 KiB chunk through limit -> encrypt -> compress.
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include "net/copy.h"
#include "net/layer/aes_cfb.h"
#include "net/layer/compress_conn.h"
#include "net/layer/crypto_conn.h"
#include "net/layer/limit_conn.h"
#include "net/pipe.h"
#include "net/tcp.h"

// ---------------------------------------------------------------- allocation counter

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Replaces the global operator, so allocations made inside the libraries' C++ code count too.
// malloc may return null for zero bytes, which would look like a failure, hence the minimum of
// one.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at alignment 64 become (100 + 63) & ~63 = 128. The mask works because alignments are powers of
  // two.
  if (void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                                     ~(static_cast<std::size_t>(a) - 1)))
    return p;
  throw std::bad_alloc();
}
// Memory from malloc and from aligned_alloc is released by the same free, so every form of delete
// can share this body.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace brindlow;
using Bytes = std::vector<unsigned char>;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kChunk = 16 * 1024;
// Comes to 2048 chunks of kChunk; the loops below step by whole chunks, so this must stay a
// multiple of it.
constexpr std::size_t kPayload = 32 << 20;  // bytes per iteration

// The fixed seed gives the same bytes on every run, and random bytes leave a compressor nothing to
// gain.
Bytes RandomData(std::size_t n) {
  std::mt19937_64 rng(42);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// Strings a small set of words together in a repeatable order, so the result compresses well. The
// last word may overshoot n, and resize cuts it off.
Bytes TextData(std::size_t n) {
  static const std::string words[] = {"tunnel ", "client ", "server ", "proxy ", "work ", "connection ",
                                      "the ", "a ", "bytes ", "local ", "service ", "\n"};
  std::mt19937 rng(7);
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const auto& w = words[rng() % std::size(words)];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// ---------------------------------------------------------------- raw EVP

void BM_RawEvpCfb(benchmark::State& state) {
  auto data = RandomData(kChunk);
  unsigned char key[16] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv);
  for (auto _ : state) {
    for (std::size_t done = 0; done < kPayload; done += kChunk) {
      int n = 0;
      // Encrypts in place, so each call takes the previous call's output as input. CFB works as a
      // stream without padding: n equals the chunk size, and the context carries its state from
      // one call to the next.
      EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(kChunk));
    }
    benchmark::DoNotOptimize(data.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// The layer's own cipher over the same 16 KiB chunks: encryption is serial in CFB,
// decryption is not.
template <net::AesCfb::Mode kMode>
void BM_AesCfb(benchmark::State& state) {
  auto data = RandomData(kChunk);
  net::StreamKey key{1};
  net::StreamIV iv{2};
  net::AesCfb cfb(key, iv, kMode);
  for (auto _ : state) {
    // Apply also works in place on the one buffer. The decrypting run is fed bytes that were never
    // encrypted, which does not matter for timing, as the cipher does the same work on any input.
    for (std::size_t done = 0; done < kPayload; done += kChunk) cfb.Apply(data);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// ---------------------------------------------------------------- through layers

// A Conn that swallows writes (completing them on the executor) and never reads:
// the cost of a layer's write path alone.
class SinkConn final : public net::Conn {
 public:
  explicit SinkConn(Executor ex) : ex_(std::move(ex)) {}
  executor_type get_executor() override { return ex_; }
  net::Addr LocalAddr() const override { return {"sink", ""}; }
  net::Addr RemoteAddr() const override { return {"sink", ""}; }

 protected:
  void DoClose() override {}
  void DoCloseWrite() override {}
  void DoRead(net::MutableBuffers, net::IoHandler h) override {
    // Posted rather than called here, so the handler never runs inside the call that started the
    // read.
    asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(asio::error::eof, 0); });
  }
  // Reports the full size of the buffers as written without touching the data, so async_write is
  // done after one call. Posting the completion also keeps a long run of writes from nesting ever
  // deeper on the stack.
  void DoWrite(net::ConstBuffers bufs, net::IoHandler h) override {
    std::size_t n = 0;
    for (const auto& b : bufs) n += b.size();
    asio::post(ex_, asio::append(std::move(h), ErrorCode{}, n));
  }

 private:
  Executor ex_;
};

// Encrypting writes of 16 KiB into a sink: one AES pass per byte, as the raw figure.
void BM_EncryptLayerWrite(benchmark::State& state) {
  auto data = RandomData(kChunk);
  asio::io_context io(1);
  // Built once outside the timed loop, so setting up the layer is not measured and all iterations
  // continue the same encrypted stream.
  auto conn = std::move(*net::EncryptStream(std::make_unique<SinkConn>(io.get_executor()), "token"));
  for (auto _ : state) {
    // The lambda itself is handed over, not the result of calling it, so co_spawn keeps the
    // closure alive while the coroutine runs. What it captures by reference must outlive io.run().
    asio::co_spawn(io, [&]() -> Awaitable<void> {
      for (std::size_t done = 0; done < kPayload; done += kChunk) {
        co_await asio::async_write(*conn, asio::buffer(data), asio::use_awaitable);
      }
    }, asio::detached);
    // run() leaves the context stopped once it is out of work; without restart the next
    // iteration's run() would return at once and time nothing.
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

enum class Stack { kEncrypt, kCompress, kBoth };

// Encryption goes on first and compression around it, so written data is compressed before it is
// encrypted; ciphertext would hardly shrink. Both ends must be wrapped with the same layers and
// token for the reader to get the data back.
net::ConnPtr Wrap(Stack s, net::ConnPtr c) {
  if (s != Stack::kCompress) c = std::move(*net::EncryptStream(std::move(c), "token"));
  if (s != Stack::kEncrypt) c = net::CompressStreamUnpooled(std::move(c));
  return c;
}

// Writer -> layers -> in-memory pipe -> layers -> reader: both directions of the work.
template <Stack kStack, bool kText>
void BM_LayerPipe(benchmark::State& state) {
  // 64 chunks (1 MiB) are reused in turn, so the compressor sees varied input without the whole
  // payload being held in memory.
  const auto data = kText ? TextData(kChunk * 64) : RandomData(kChunk * 64);
  for (auto _ : state) {
    asio::io_context io(1);
    // Each iteration needs a new pipe because the writer closes its side at the end. Building the
    // pipe and layers is therefore part of the measured time.
    auto [pa, pb] = net::Pipe(io.get_executor(), 256 * 1024);
    auto a = Wrap(kStack, std::move(pa));
    auto b = Wrap(kStack, std::move(pb));
    asio::co_spawn(io, [&]() -> Awaitable<void> {
      for (std::size_t done = 0; done < kPayload; done += kChunk) {
        // Wraps at the end of data: at chunk 65 done is 65 * 16 KiB and off is 16 KiB. Both sizes
        // are multiples of kChunk, so a write never runs past the buffer.
        const std::size_t off = done % data.size();
        co_await asio::async_write(*a, asio::buffer(data.data() + off, kChunk), asio::use_awaitable);
      }
      // The reader loops until a read reports an error, so it needs this end of stream to finish.
      a->CloseWrite();
    }, asio::detached);
    std::uint64_t got = 0;
    asio::co_spawn(io, [&]() -> Awaitable<void> {
      Bytes buf(kChunk);
      for (;;) {
        auto [ec, n] = co_await b->async_read_some(asio::buffer(buf), kUseTuple);
        // Added before ec is checked, so bytes delivered together with the end of stream still
        // count.
        got += n;
        if (ec) break;
      }
    }, asio::detached);
    io.run();
    // Guards the figure: a throughput computed from kPayload means nothing if the layers lost or
    // added bytes.
    if (got != kPayload) state.SkipWithError("reader did not get every byte");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// ---------------------------------------------------------------- allocations per chunk

// Two connected Conns of the chosen transport.
template <bool kTcp>
Awaitable<std::pair<net::ConnPtr, net::ConnPtr>> Connected() {
  auto ex = co_await asio::this_coro::executor;
  if constexpr (kTcp) {
    auto l = net::TcpListener::Listen(ex, "127.0.0.1", 0);
    // Port 0 lets the system choose a free port, which the dialer reads back from the listener.
    // Dial and accept are awaited together, and the pair holds the dialing end first, the accepted
    // end second.
    auto [c, s] = co_await (net::DialTcp("127.0.0.1", l->Port()) && l->Accept());
    co_return std::pair{std::move(*c), std::move(*s)};
  } else {
    co_return net::Pipe(ex, 4 * kChunk);
  }
}

// source -> Copy (pooled 16 KiB) -> [limit -> encrypt -> compress] -> drain, on pipes
// or loopback TCP. Counts operator new calls during a steady-state stretch of the
// relay; the run without layers shows what the transport and Copy cost by themselves.
// Which layers sit between the relay and the drain.
enum RelayLayers : unsigned { kNone = 0, kLimit = 1, kEncrypt = 2, kCompress = 4, kAll = 7 };

// Uses two separate connections: the source writes to src_w, Copy moves data from src_r into the
// layered dst_w, and the drain reads dst_r. The drain has no layers, so it discards the bytes as
// they come and only the write path of the layers is counted.
template <bool kTcp, unsigned kLayers>
void BM_RelayAllocations(benchmark::State& state) {
  const auto data = TextData(kChunk * 64);
  // In chunks: 4 MiB pass first so that one-time allocations, such as buffers reaching their size,
  // stay out of the count, then 32 MiB are measured.
  const std::size_t warmup = 256, measured = 2048;
  double per_chunk = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    // Declared after io and so destroyed before it, as sockets must not outlive their context.
    net::ConnPtr src_w, src_r, dst_w, dst_r;
    asio::co_spawn(io, [&]() -> Awaitable<void> {
      std::tie(src_w, src_r) = co_await Connected<kTcp>();
      std::tie(dst_w, dst_r) = co_await Connected<kTcp>();
    }, asio::detached);
    // This first run only makes the connections; restart then readies the context for the relay.
    io.run();
    io.restart();
    net::ConnPtr layered = std::move(dst_w);
    // A no-op by default, so the call at the end is valid in the runs without compression.
    std::function<void()> recycle = [] {};
    // Each step wraps the one before, so the limit ends up innermost: a write passes through
    // compression, then encryption, then the limit. kLayers is a bit set; kAll = 7 is 1 + 2 + 4.
    if constexpr ((kLayers & kLimit) != 0) {
      auto bucket = std::make_shared<limit::TokenBucket>(std::size_t{1} << 40, std::size_t{1} << 20);
      layered = limit::NewLimitConn(std::move(layered), bucket);
    }
    if constexpr ((kLayers & kEncrypt) != 0) layered = std::move(*net::EncryptStream(std::move(layered), "token"));
    if constexpr ((kLayers & kCompress) != 0) std::tie(layered, recycle) = net::CompressStream(std::move(layered));
    std::size_t start_count = 0, end_count = 0;
    asio::co_spawn(io, [&, src = src_w.get()]() -> Awaitable<void> {
      for (std::size_t i = 0; i < warmup + measured; ++i) {
        // Both readings are taken at the writer. Chunks still on their way at the first are
        // counted and those on their way at the second are not, so the two edges roughly cancel
        // out.
        if (i == warmup) start_count = g_allocations.load();
        co_await asio::async_write(*src, asio::buffer(data.data() + (i % 64) * kChunk, kChunk), asio::use_awaitable);
      }
      // Read before CloseWrite, so the cost of shutting the relay down stays out of the figure.
      end_count = g_allocations.load();
      src->CloseWrite();
    }, asio::detached);
    asio::co_spawn(io, [&]() -> Awaitable<void> {
      co_await net::Copy(*layered, *src_r);
      layered->CloseWrite();
    }, asio::detached);
    asio::co_spawn(io, [&, drain = dst_r.get()]() -> Awaitable<void> {
      Bytes buf(kChunk);
      for (;;) {
        auto [ec, n] = co_await drain->async_read_some(asio::buffer(buf), kUseTuple);
        if (ec) break;
      }
    }, asio::detached);
    io.run();
    // recycle came from CompressStream along with the stream, so the stream is released before it
    // is called.
    layered.reset();
    recycle();
    // Overwritten each time, so the last iteration is the one reported: 4096 allocations over the
    // 2048 chunks would give 2.0.
    per_chunk = static_cast<double>(end_count - start_count) / static_cast<double>(measured);
  }
  state.counters["allocs_per_chunk"] = per_chunk;
  // Warm-up chunks are timed as well and so belong in the byte count: 2304 chunks, or 36 MiB, per
  // iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (warmup + measured) * kChunk));
}

BENCHMARK(BM_RawEvpCfb)->Name("evp/aes128cfb_raw")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesCfb<net::AesCfb::Mode::kEncrypt>)->Name("cfb/encrypt")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesCfb<net::AesCfb::Mode::kDecrypt>)->Name("cfb/decrypt")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptLayerWrite)->Name("layer/encrypt_write_to_sink")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerPipe<Stack::kEncrypt, false>)->Name("pipe/encrypt_both_ends")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerPipe<Stack::kCompress, true>)->Name("pipe/compress_text")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerPipe<Stack::kCompress, false>)->Name("pipe/compress_random")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerPipe<Stack::kBoth, true>)->Name("pipe/encrypt_compress_text")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerPipe<Stack::kBoth, false>)->Name("pipe/encrypt_compress_random")->Unit(benchmark::kMillisecond);
// The iteration count is fixed, as the figure of interest is a count and not a time. The run
// without layers is the baseline to subtract from the others on the same transport.
BENCHMARK(BM_RelayAllocations<false, kNone>)->Name("relay/pipe_no_layers")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RelayAllocations<false, kLimit>)->Name("relay/pipe_limit")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RelayAllocations<false, kEncrypt>)->Name("relay/pipe_encrypt")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RelayAllocations<false, kCompress>)->Name("relay/pipe_compress")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RelayAllocations<false, kAll>)->Name("relay/pipe_limit_encrypt_compress")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RelayAllocations<true, kNone>)->Name("relay/tcp_no_layers")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RelayAllocations<true, kAll>)->Name("relay/tcp_limit_encrypt_compress")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
