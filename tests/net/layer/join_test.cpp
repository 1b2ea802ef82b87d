#include "net/layer/join.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "layer_support.h"
#include "net/pipe.h"
#include "support/run.h"

namespace brindlow::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::ReadToEnd;
using test::ToBytes;
using test::WriteAll;

// Two pipes: the join runs between a and b; the test plays the far ends.
struct JoinTest : ::testing::Test {
  asio::io_context io;
  ConnPtr a, a_far, b, b_far;
  JoinTest() {
    std::tie(a, a_far) = Pipe(io.get_executor());
    std::tie(b, b_far) = Pipe(io.get_executor());
  }
};

TEST_F(JoinTest, WhenAEndsFirstBothSidesCloseAndCountsAreReported) {
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto far_side = [&]() -> Awaitable<void> {
      co_await WriteAll(*a_far, ToBytes("from a"));
      co_await WriteAll(*b_far, ToBytes("from b!"));
      char got[7];
      co_await asio::async_read(*a_far, asio::buffer(got, 7), asio::use_awaitable);
      EXPECT_EQ(std::string(got, 7), "from b!");
      a_far->Close();  // A ends
      auto rest = co_await ReadToEnd(*b_far);
      EXPECT_EQ(std::string(rest.data.begin(), rest.data.end()), "from a");
      EXPECT_EQ(rest.ec, asio::error::eof);  // B was closed by the join
    };
    auto r = co_await (JoinStreams(*a, *b) && far_side());
    EXPECT_EQ(r.b_to_a, 7u);
    EXPECT_EQ(r.a_to_b, 6u);
    // The A-to-B copy ended with A's end of stream, which is no error; the B-to-A
    // copy was ended by the closes (a read on a closed connection).
    EXPECT_EQ(r.errors.size(), 1u);
    if (!r.errors.empty()) {
      EXPECT_TRUE(r.errors[0].Is(errkind::kClosed)) << r.errors[0].text();
    }
  });
  // Both joined ends are closed: they refuse further use.
  test::RunAsync(io, [&]() -> Awaitable<void> {
    EXPECT_TRUE(co_await WriteAll(*a, ToBytes("x")));
    EXPECT_TRUE(co_await WriteAll(*b, ToBytes("x")));
  });
}

TEST_F(JoinTest, WriteFailureEndsTheJoin) {
  test::RunAsync(io, [&]() -> Awaitable<void> {
    b_far->Close();  // writes into b now fail
    auto feed = [&]() -> Awaitable<void> { co_await WriteAll(*a_far, ToBytes("lost")); };
    auto r = co_await (JoinStreams(*a, *b) && feed());
    EXPECT_EQ(r.a_to_b, 0u);
    EXPECT_FALSE(r.errors.empty());
  });
}

Awaitable<test::ByteVec> ReadN(Conn& c, std::size_t n) {
  test::ByteVec buf(n);
  co_await asio::async_read(c, asio::buffer(buf), asio::use_awaitable);
  co_return buf;
}

TEST_F(JoinTest, LargeTransferBothWays) {
  const auto up = test::RandomBytes(1 << 20, 4), down = test::TextLike(700000);
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto far_side = [&]() -> Awaitable<void> {
      auto [e1, e2, got_b, got_a] = co_await (WriteAll(*a_far, up) && WriteAll(*b_far, down) &&
                                              ReadN(*b_far, up.size()) && ReadN(*a_far, down.size()));
      EXPECT_FALSE(e1 || e2);
      EXPECT_TRUE(got_b == up);
      EXPECT_TRUE(got_a == down);
      b_far->Close();
    };
    auto r = co_await (JoinStreams(*a, *b) && far_side());
    EXPECT_EQ(r.a_to_b, up.size());
    EXPECT_EQ(r.b_to_a, down.size());
  });
}

}  // namespace
}  // namespace brindlow::net
