/*
 * Runs the WebSocket client and server over loopback TCP, against an independent echo server in a
 * child process, raw peers and each other. Where both ends live in the test, a listener on a port
 * chosen by the kernel joins a server and a client coroutine with &&, and results they leave in
 * shared locals are checked once both are done. The tests look at the stream of bytes and at the
 * framing beneath it: one write call is one message, however many frames it takes.
 */
#include "net/websocket.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/tcp.h"
#include "net/websocket_conn.h"
#include "support/child_process.h"
#include "support/co_assert.h"
#include "support/raw_websocket.h"
#include "support/run.h"
#include "support/test_data.h"

namespace brindlow::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::RunAsync;

// Writes each chunk with one write call (one frame) while reading their total back
// from the same connection; returns what was read.
Awaitable<std::string> WriteAndReadBack(Conn& conn, const std::vector<std::string>& chunks) {
  std::size_t total = 0;
  for (const auto& c : chunks) total += c.size();
  // The buffer is sized to the total because async_read completes only when it is full; a
  // connection that ends early throws instead of returning short data.
  std::string got(total, '\0');
  auto writer = [&]() -> Awaitable<void> {
    for (const auto& c : chunks) {
      // Calls async_write_some directly, as one call makes one message. There is no loop for a
      // remainder, so the call has to take the entire chunk.
      const std::size_t n = co_await conn.async_write_some(asio::buffer(c), asio::use_awaitable);
      EXPECT_EQ(n, c.size());
    }
  };
  // Reading has to run alongside the writing: with an echoing peer and large chunks, both
  // directions could otherwise fill their socket buffers, leaving each side waiting for the other
  // to read.
  co_await (writer() && asio::async_read(conn, asio::buffer(got), asio::use_awaitable));
  co_return got;
}

TEST(WebSocket, InteroperatesWithGorillaServer) {
  test::ChildProcess peer({WS_ECHO_PEER});
  // Waiting for this line also makes sure the peer is listening before the client dials.
  const std::string first = peer.ReadLine();
  ASSERT_TRUE(first.starts_with("listening ")) << first;
  // "listening " is 10 characters long, so "listening 41234" yields 41234.
  const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(10)));
  const std::string address = "127.0.0.1:" + std::to_string(port);

  // The sizes cover a 7-bit length, a 16-bit length and a message too large for one frame.
  const std::vector<std::string> chunks = {test::PatternBytes(1, 1), test::PatternBytes(1000, 2),
                                           test::PatternBytes(300000, 3)};
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto tcp = co_await DialTcp("127.0.0.1", port);
    CO_ASSERT_OK(tcp);
    auto ws = co_await WebSocketClient(std::move(tcp).value(), address);
    CO_ASSERT_OK(ws);
    const std::string got = co_await WriteAndReadBack(**ws, chunks);
    EXPECT_TRUE(got == chunks[0] + chunks[1] + chunks[2]) << "echoed bytes differ";
    (*ws)->Close();
  });

  EXPECT_EQ(peer.ReadLine(), "accept path=/~!ryx host=" + address + " origin=http://" + address);
  // Each write arrived as one binary message of exactly its size.
  for (const auto& c : chunks) EXPECT_EQ(peer.ReadLine(), "message type=2 size=" + std::to_string(c.size()));
}

// Reads frames until one with FIN; returns them all.
Awaitable<Result<std::vector<test::RawFrame>>> ReadRawMessage(Conn& c) {
  std::vector<test::RawFrame> frames;
  for (;;) {
    auto f = co_await test::ReadRawFrame(c);
    // A failure partway drops the frames gathered so far and returns just the error.
    if (!f.ok()) co_return f.error();
    frames.push_back(*f);
    if (f->fin) co_return frames;
  }
}

TEST(WebSocket, ClientFramesOnTheWire) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
    std::string head;
    std::vector<std::vector<test::RawFrame>> messages;
    auto server = [&]() -> Awaitable<void> {
      auto c = co_await listener->Accept();
      CO_ASSERT_OK(c);
      auto h = co_await test::RawAcceptWebSocket(**c);
      CO_ASSERT_OK(h);
      head = *h;
      // One round for each of the client's two writes. The reply goes out only after both messages
      // are complete, so the client's final read also keeps it connected until then.
      for (int i = 0; i < 2; ++i) {
        auto m = co_await ReadRawMessage(**c);
        CO_ASSERT_OK(m);
        messages.push_back(*m);
      }
      const unsigned char reply[] = {0x82, 3, 'a', 'b', 'c'};  // unmasked binary frame from the server
      co_await asio::async_write(**c, asio::buffer(reply), asio::use_awaitable);
    };
    auto client = [&]() -> Awaitable<void> {
      auto tcp = co_await DialTcp("127.0.0.1", listener->Port());
      CO_ASSERT_OK(tcp);
      auto ws = co_await WebSocketClient(std::move(tcp).value(), "tunnel.example:443");
      CO_ASSERT_OK(ws);
      co_await (*ws)->async_write_some(asio::buffer(std::string("\x17\x16\x03\x01", 4)), asio::use_awaitable);
      // The temporary string lives until the co_await finishes, so the buffer stays valid
      // throughout the write. The full count is expected although the data needs several frames.
      const std::size_t n = co_await (*ws)->async_write_some(asio::buffer(test::PatternBytes(70000)), asio::use_awaitable);
      EXPECT_EQ(n, 70000u);
      std::string got(3, '\0');
      co_await asio::async_read(**ws, asio::buffer(got), asio::use_awaitable);
      EXPECT_EQ(got, "abc");
    };
    co_await (server() && client());

    EXPECT_TRUE(head.starts_with("GET /~!ryx HTTP/1.1\r\n")) << head;
    EXPECT_EQ(test::HeaderValue(head, "Host"), "tunnel.example:443");
    EXPECT_EQ(test::HeaderValue(head, "Origin"), "http://tunnel.example:443");
    EXPECT_EQ(test::HeaderValue(head, "Sec-WebSocket-Version"), "13");
    // Stops here on a wrong count, because the loop below indexes both messages.
    CO_ASSERT_TRUE(messages.size() == 2);
    // Each write is one binary message: a binary frame, then continuations, every
    // frame masked and bounded.
    std::string joined[2];
    for (int m = 0; m < 2; ++m) {
      for (std::size_t i = 0; i < messages[m].size(); ++i) {
        const auto& f = messages[m][i];
        // The first frame of a message carries opcode 2 (binary), those after it opcode 0
        // (continuation).
        EXPECT_EQ(f.opcode, i == 0 ? 2 : 0) << "message " << m << " frame " << i;
        EXPECT_TRUE(f.masked);
        EXPECT_LE(f.payload.size(), kWebSocketMaxWriteFrame);
        joined[m] += f.payload;
      }
    }
    EXPECT_EQ(messages[0].size(), 1u);
    EXPECT_GT(messages[1].size(), 1u) << "70000 bytes exceed one frame";
    EXPECT_EQ(joined[0], std::string("\x17\x16\x03\x01", 4));
    EXPECT_TRUE(joined[1] == test::PatternBytes(70000)) << "second message is not the second write whole";
  });
}

TEST(WebSocket, ServerSideCarriesBothDirectionsAndEndsWithEOF) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
    // 4 MiB up and 3 MiB down, from different seeds, so data delivered in the wrong direction
    // could not pass as correct.
    const std::string up = test::PatternBytes(4 << 20, 5), down = test::PatternBytes(3 << 20, 6);
    WebSocketRequest request;
    auto server = [&]() -> Awaitable<void> {
      auto c = co_await listener->Accept();
      CO_ASSERT_OK(c);
      // The server fills request through this pointer during the handshake; it is declared outside
      // the coroutine so it can be checked after both ends finish.
      auto ws = co_await WebSocketServer(std::move(c).value(), &request);
      CO_ASSERT_OK(ws);
      std::string got(up.size(), '\0');
      // Both ends write and read at the same time. If each wrote everything first, megabytes would
      // fill the socket buffers and neither side would get to its read.
      co_await (asio::async_write(**ws, asio::buffer(down), asio::use_awaitable) &&
                asio::async_read(**ws, asio::buffer(got), asio::use_awaitable));
      EXPECT_TRUE(got == up) << "server received other bytes";
      char one;
      // All of the client's data has been consumed by now, so one more read must report eof:
      // neither stray bytes nor a truncation error.
      auto [ec, n] = co_await (*ws)->async_read_some(asio::buffer(&one, 1), kUseTuple);
      EXPECT_EQ(ec, asio::error::eof);
    };
    auto client = [&]() -> Awaitable<void> {
      auto tcp = co_await DialTcp("127.0.0.1", listener->Port());
      CO_ASSERT_OK(tcp);
      auto ws = co_await WebSocketClient(std::move(tcp).value(), "brindlow.test");
      CO_ASSERT_OK(ws);
      std::string got(down.size(), '\0');
      // The && holds back the Close below until both transfers are complete, so nothing in flight
      // is cut off.
      co_await (asio::async_write(**ws, asio::buffer(up), asio::use_awaitable) &&
                asio::async_read(**ws, asio::buffer(got), asio::use_awaitable));
      EXPECT_TRUE(got == down) << "client received other bytes";
      (*ws)->Close();
    };
    co_await (server() && client());
    EXPECT_EQ(request.target, "/~!ryx");
    EXPECT_EQ(request.host, "brindlow.test");
    EXPECT_EQ(request.origin, "http://brindlow.test");
  });
}

TEST(WebSocket, HandshakeRefusedByAPlainServerFails) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
    auto server = [&]() -> Awaitable<void> {
      auto c = co_await listener->Accept();
      CO_ASSERT_OK(c);
      std::string buf(1024, '\0');
      co_await (*c)->async_read_some(asio::buffer(buf), kUseTuple);
      // A well-formed HTTP answer without an upgrade, as a web server that knows nothing of this
      // path would give.
      const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(**c, asio::buffer(reply), kUseTuple);
    };
    auto client = [&]() -> Awaitable<void> {
      auto tcp = co_await DialTcp("127.0.0.1", listener->Port());
      CO_ASSERT_OK(tcp);
      auto ws = co_await WebSocketClient(std::move(tcp).value(), "brindlow.test");
      CO_ASSERT_FALSE(ws.ok());
      // Only the prefix is fixed, which shows that the failure came from the handshake and leaves
      // the rest of the wording free.
      EXPECT_TRUE(ws.error().text().starts_with("websocket handshake: ")) << ws.error().text();
    };
    co_await (server() && client());
  });
}

}  // namespace
}  // namespace brindlow::net
