// What every stream layer owes as a Conn, checked for each layer and for the full
// stack of a proxy work connection (limit -> encryption -> compression): gathered
// writes and scattered reads, close, deadlines, half-close and graceful shutdown.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "layer_support.h"
#include "net/layer/compress_conn.h"
#include "net/layer/crypto_conn.h"
#include "net/layer/limit_conn.h"
#include "net/pipe.h"
#include "support/run.h"

namespace brindlow::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::ByteVec;

// One test parameter: the layer's name, used as the test name suffix, and the function that wraps
// one pipe end in it.
struct LayerKind {
  const char* name;
  ConnPtr (*wrap)(ConnPtr);
};

ConnPtr Encrypted(ConnPtr c) { return std::move(*EncryptStream(std::move(c), "token")); }
ConnPtr Compressed(ConnPtr c) { return CompressStreamUnpooled(std::move(c)); }
ConnPtr Limited(ConnPtr c) {
  // Generous enough never to wait here; the waits have tests of their own.
  static auto bucket = std::make_shared<limit::TokenBucket>(1u << 30, 1u << 20);
  // The static bucket is shared by both ends and by all tests in this program that use the
  // limiter.
  return limit::NewLimitConn(std::move(c), bucket);
}
// Written data passes from the outside in: compressed, then encrypted, then limited. Compression
// has to come before encryption because ciphertext does not shrink, and the limiter innermost
// counts the bytes that really go out.
ConnPtr FullStack(ConnPtr c) { return Compressed(Encrypted(Limited(std::move(c)))); }

class LayerConn : public ::testing::TestWithParam<LayerKind> {
 protected:
  asio::io_context io;
  // Declared after `io`, so the connections are destroyed before the context they run on.
  ConnPtr a, b;  // both ends wrapped the same way
  void SetUp() override {
    auto [pa, pb] = Pipe(io.get_executor(), 4096);
    a = GetParam().wrap(std::move(pa));
    b = GetParam().wrap(std::move(pb));
  }
};

TEST_P(LayerConn, GatheredWritesAndScatteredReads) {
  const auto head = test::ToBytes("header:"), body = test::TextLike(100000), tail = test::RandomBytes(30000);
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto send = [&]() -> Awaitable<void> {
      std::array<asio::const_buffer, 3> parts = {asio::buffer(head), asio::buffer(body), asio::buffer(tail)};
      auto [ec, n] = co_await asio::async_write(*a, parts, kUseTuple);
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, head.size() + body.size() + tail.size());
    };
    auto receive = [&]() -> Awaitable<ByteVec> {
      ByteVec got(head.size() + body.size() + tail.size());
      // The first buffer takes 5 bytes and so splits the 7-byte "header:" after "heade". The read
      // boundaries therefore differ from the write boundaries, and a layer that mixed up buffer
      // offsets would fail the comparison.
      std::array<asio::mutable_buffer, 2> parts = {asio::buffer(got.data(), 5), asio::buffer(got.data() + 5, got.size() - 5)};
      co_await asio::async_read(*b, parts, asio::use_awaitable);
      co_return got;
    };
    // The two sides run concurrently because 130007 bytes need not fit in the pipe. The receiver
    // asks for that exact count, as `a` is never closed here.
    auto got = co_await (send() && receive());
    ByteVec want = head;
    want.insert(want.end(), body.begin(), body.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_TRUE(got == want);
  });
}

TEST_P(LayerConn, CloseEndsAPendingReadAsClosed) {
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto closer = [&]() -> Awaitable<void> {
      // `reader` stands first in the && below and is already waiting when this post comes back, so
      // the close meets a pending read.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      a->Close();
    };
    auto reader = [&]() -> Awaitable<ErrorCode> {
      char c;
      auto [ec, n] = co_await a->async_read_some(asio::buffer(&c, 1), kUseTuple);
      co_return ec;
    };
    auto ec = co_await (reader() && closer());
    // A local close shows up as bad_descriptor, which keeps it apart from the eof that the peer
    // gets.
    EXPECT_EQ(ec, asio::error::bad_descriptor);
    // The peer sees the end of the stream.
    char c;
    auto [peer_ec, n] = co_await b->async_read_some(asio::buffer(&c, 1), kUseTuple);
    EXPECT_EQ(peer_ec, asio::error::eof);
  });
}

TEST_P(LayerConn, ReadDeadlineEndsAReadAsTimedOut) {
  test::RunAsync(io, [&]() -> Awaitable<void> {
    // The deadline is an absolute point on the real clock. The peer writes nothing, so only the
    // deadline can end this read.
    a->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    char c;
    auto [ec, n] = co_await a->async_read_some(asio::buffer(&c, 1), kUseTuple);
    EXPECT_EQ(ec, asio::error::timed_out);
  });
}

TEST_P(LayerConn, HalfCloseAndShutdownLetThePeerReadToTheEnd) {
  test::RunAsync(io, [&]() -> Awaitable<void> {
    const auto data = test::TextLike(20000);
    auto send = [&]() -> Awaitable<void> {
      EXPECT_FALSE(co_await test::WriteAll(*a, data));
      a->CloseWrite();
      // Writing after the half-close must be refused; the exact comparison with `data` below also
      // shows that none of the refused bytes reached the peer.
      EXPECT_EQ(co_await test::WriteAll(*a, data), asio::error::broken_pipe);
    };
    // ReadToEnd can return while `a` is still open only because CloseWrite passes an end of stream
    // through the layer.
    auto got = co_await (send() && test::ReadToEnd(*b));
    EXPECT_EQ(got.ec, asio::error::eof);
    EXPECT_TRUE(got.data == data);
    // The half-closed side still reads what the peer sends; the peer ends gracefully.
    auto reply = [&]() -> Awaitable<void> {
      EXPECT_FALSE(co_await test::WriteAll(*b, test::ToBytes("reply")));
      // Ends the stream gracefully after the reply: the reader of `a` must receive all of "reply"
      // before its eof.
      auto [ec] = co_await b->async_shutdown(kUseTuple);
      EXPECT_FALSE(ec);
    };
    auto back = co_await (reply() && test::ReadToEnd(*a));
    EXPECT_EQ(back.ec, asio::error::eof);
    EXPECT_EQ(std::string(back.data.begin(), back.data.end()), "reply");
  });
}

// The last argument names the instances by layer, as in
// Layers/LayerConn.ReadDeadlineEndsAReadAsTimedOut/Limited. The names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layers, LayerConn,
                         ::testing::Values(LayerKind{"Encrypted", &Encrypted}, LayerKind{"Compressed", &Compressed},
                                           LayerKind{"Limited", &Limited}, LayerKind{"FullStack", &FullStack}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlow::net
