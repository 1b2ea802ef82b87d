// The copy loop: bytes in order through reads and writes that complete at once, in part
// or later, and a busy source that does not keep the thread to itself.
#include "net/copy.h"

#include <ostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run.h"

namespace brindlow::net {
namespace {

unsigned char PatternAt(std::uint64_t i) { return static_cast<unsigned char>((i * 131) ^ (i >> 9)); }

// How a sink answers offers to write without waiting.
struct SinkShape {
  const char* name;
  std::size_t take;  // most bytes taken per offer
  int refuse_every;  // every n-th offer is refused (0: none)
};
void PrintTo(const SinkShape& s, std::ostream* os) { *os << s.name; }

// A connection whose reads always find data (a pattern, `total` bytes, then EOF) and
// whose writes check what arrives against the same pattern.
class SyntheticConn final : public Conn {
 public:
  SyntheticConn(Executor ex, std::uint64_t total, SinkShape shape = {"", SIZE_MAX, 0})
      : ex_(std::move(ex)), total_(total), shape_(shape) {}
  std::uint64_t received = 0;
  bool in_order = true;

  executor_type get_executor() override { return ex_; }
  Addr LocalAddr() const override { return {"pipe", "synthetic"}; }
  Addr RemoteAddr() const override { return {"pipe", "synthetic"}; }

 protected:
  void DoClose() override {}
  void DoCloseWrite() override {}
  std::pair<ErrorCode, std::size_t> DoTryRead(MutableBuffers bufs) override { return Produce(bufs); }
  std::pair<ErrorCode, std::size_t> DoTryWrite(ConstBuffers bufs) override {
    if (shape_.refuse_every != 0 && ++offers_ % shape_.refuse_every == 0) return {asio::error::would_block, 0};
    return {ErrorCode{}, Consume(bufs, shape_.take)};
  }
  void DoRead(MutableBuffers bufs, IoHandler h) override {
    auto [ec, n] = Produce(bufs);
    asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
  void DoWrite(ConstBuffers bufs, IoHandler h) override {
    const std::size_t n = Consume(bufs, SIZE_MAX);
    asio::post(ex_, [h = std::move(h), n]() mutable { std::move(h)(ErrorCode{}, n); });
  }

 private:
  std::pair<ErrorCode, std::size_t> Produce(MutableBuffers bufs) {
    if (produced_ == total_) return {asio::error::eof, 0};
    auto* p = static_cast<unsigned char*>(bufs[0].data());
    const std::size_t n = std::min<std::uint64_t>(bufs[0].size(), total_ - produced_);
    for (std::size_t i = 0; i < n; ++i) p[i] = PatternAt(produced_ + i);
    produced_ += n;
    return {ErrorCode{}, n};
  }
  std::size_t Consume(ConstBuffers bufs, std::size_t limit) {
    const auto* p = static_cast<const unsigned char*>(bufs[0].data());
    const std::size_t n = std::min(bufs[0].size(), limit);
    for (std::size_t i = 0; i < n; ++i) in_order = in_order && p[i] == PatternAt(received + i);
    received += n;
    return n;
  }

  Executor ex_;
  std::uint64_t total_;
  SinkShape shape_;
  std::uint64_t produced_ = 0;
  int offers_ = 0;
};

class CopyTest : public ::testing::TestWithParam<SinkShape> {};

TEST_P(CopyTest, BusySourceArrivesInOrderAndLetsOtherWorkRun) {
  asio::io_context io;
  constexpr std::uint64_t kTotal = 64u << 20;
  constexpr std::uint64_t kChunks = kTotal / kCopyBufferSize;
  SyntheticConn src(io.get_executor(), kTotal), dst(io.get_executor(), 0, GetParam());
  int ticks = 0;
  bool copying = true;
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          while (copying) {
            ++ticks;
            co_await asio::post(ex, asio::use_awaitable);
          }
        },
        asio::detached);
    auto r = co_await CopyCounted(dst, src);
    copying = false;
    EXPECT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(r.bytes, kTotal);
  });
  EXPECT_EQ(dst.received, kTotal);
  EXPECT_TRUE(dst.in_order) << "the copy reordered, lost or repeated bytes";
  // A source and a sink that never make the copy wait must still not hold the thread
  // for more than a few dozen chunks at a time.
  EXPECT_GE(ticks, static_cast<int>(kChunks / 64)) << "other work ran " << ticks << " times during " << kChunks
                                                    << " chunks";
}

INSTANTIATE_TEST_SUITE_P(Sinks, CopyTest,
                         ::testing::Values(SinkShape{"TakesAll", SIZE_MAX, 0}, SinkShape{"TakesPart", 10000, 0},
                                           SinkShape{"RefusesSome", 10000, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlow::net
