/*
 * Tests three small helpers around Conn, using in-memory pipes in place of sockets. Each test
 * keeps the far end of a pipe, hands the near end to the helper, then judges the helper by what
 * reaches the far end: bytes, or the EOF that SeesEOF waits for. The coroutine bodies run through
 * RunAsync on an io_context local to the test. Where identity or closed state matters after
 * ownership has moved, a raw pointer taken before the move is used.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/task.h"
#include "net/close_notify_conn.h"
#include "net/internal_listener.h"
#include "net/pipe.h"
#include "net/wrap_conn.h"
#include "support/co_assert.h"
#include "support/run.h"

namespace brindlow::net {
namespace {

using test::RunAsync;

// Reads from the far end of a pipe until its end or an error; true on a clean EOF.
Awaitable<bool> SeesEOF(Conn& far) {
  // What arrives is thrown away, so unread data ahead of the close does not hide it. An error
  // other than eof gives false, which tells an aborted read from an orderly end.
  char buf[64];
  for (;;) {
    auto [ec, n] = co_await far.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) co_return ec == asio::error::eof;
  }
}

TEST(CloseNotifyConn, FirstCloseClosesInnerThenNotifiesOnce) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto [near, far] = Pipe(co_await asio::this_coro::executor);
    // Taken before the move: the wrapper owns the connection from then on, and the callback needs
    // to ask that same object whether it is already closed.
    Conn* inner = near.get();
    int calls = 0;
    bool inner_closed_at_callback = false;
    auto conn = NewCloseNotifyConn(std::move(near), [&] {
      ++calls;
      inner_closed_at_callback = inner->IsClosed();
    });
    co_await asio::async_write(*conn, asio::buffer("hi", 2), asio::use_awaitable);
    char buf[2];
    co_await asio::async_read(*far, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, 2), "hi");
    EXPECT_EQ(calls, 0);

    conn->Close();
    conn->Close();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(inner_closed_at_callback);
    EXPECT_TRUE(co_await SeesEOF(*far));
  });
}

TEST(InternalListener, QueueOrderOverflowAndClose) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Room for two waiting connections, so a and b fill the queue and c is the one that overflows.
    InternalListener listener(2);
    auto [a, a_far] = Pipe(ex);
    auto [b, b_far] = Pipe(ex);
    auto [c, c_far] = Pipe(ex);
    // Kept to compare identity later; a itself is null once it has been moved into the listener.
    Conn* first = a.get();
    EXPECT_FALSE(listener.PutConn(std::move(a)));
    EXPECT_FALSE(listener.PutConn(std::move(b)));
    // Full: the connection is not queued but closed, and the caller is told.
    auto full = listener.PutConn(std::move(c));
    EXPECT_EQ(full.text(), "put conn error: listener is closed");
    EXPECT_TRUE(co_await SeesEOF(*c_far));

    auto got = co_await listener.Accept();
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->get(), first);

    // Connections queued before Close are still handed out, then Accept fails.
    listener.Close();
    listener.Close();
    // A connection offered after Close meets the same fate as one offered to a full queue: same
    // error text, and its far end sees EOF.
    auto [d, d_far] = Pipe(ex);
    EXPECT_EQ(listener.PutConn(std::move(d)).text(), "put conn error: listener is closed");
    EXPECT_TRUE(co_await SeesEOF(*d_far));
    // This is b, still queued from before Close. The next Accept finds the queue empty and reports
    // the closed listener.
    auto queued = co_await listener.Accept();
    EXPECT_TRUE(queued.ok());
    auto after = co_await listener.Accept();
    CO_ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().text(), "listener closed");
  });
}

TEST(InternalListener, CloseEndsWaitingAccept) {
  asio::io_context io;
  InternalListener listener;
  // Starts as a different error, so the text check at the end fails if Accept never delivered a
  // result.
  Result<ConnPtr> seen = Error::New("not run");
  auto task = Task::Start(io.get_executor(), Background(), "accept", [&](ContextPtr) -> Awaitable<void> {
    seen = co_await listener.Accept();
  });
  RunAsync(io, [&]() -> Awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // let Accept start waiting
    listener.Close();
    co_await task.Join();
  });
  ASSERT_FALSE(seen.ok());
  EXPECT_EQ(seen.error().text(), "listener closed");
}

TEST(WrapReadWriteCloserConn, AddressesAndForwarding) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    struct Case {
      const char* what;
      bool with_underlying;
      std::optional<Addr> remote;
      Addr want_local, want_remote;
    };
    auto [under, under_far] = Pipe(ex);
    const Addr under_local = under->LocalAddr(), under_remote = under->RemoteAddr();
    const Addr real_client{"tcp", "203.0.113.7:51000"};
    // The override replaces the remote address alone; the local one comes from the underlying
    // connection, or is an empty tcp address without one.
    for (const Case& c : {Case{"underlying only", true, std::nullopt, under_local, under_remote},
                          Case{"override", true, real_client, under_local, real_client},
                          Case{"nothing underneath", false, std::nullopt, {"tcp", ""}, {"tcp", ""}},
                          Case{"override, nothing underneath", false, real_client, {"tcp", ""}, real_client}}) {
      SCOPED_TRACE(c.what);
      // A new stream for each case, because the case ends by closing it; under serves as the
      // address source throughout.
      auto [stream, stream_far] = Pipe(ex);
      auto conn = WrapReadWriteCloserConn(std::move(stream), c.with_underlying ? under.get() : nullptr, c.remote);
      EXPECT_EQ(conn->LocalAddr(), c.want_local);
      EXPECT_EQ(conn->RemoteAddr(), c.want_remote);
      co_await asio::async_write(*conn, asio::buffer("xy", 2), asio::use_awaitable);
      char buf[2];
      co_await asio::async_read(*stream_far, asio::buffer(buf), asio::use_awaitable);
      EXPECT_EQ(std::string(buf, 2), "xy");
      conn->Close();
      EXPECT_TRUE(co_await SeesEOF(*stream_far));
    }
  });
}

}  // namespace
}  // namespace brindlow::net
