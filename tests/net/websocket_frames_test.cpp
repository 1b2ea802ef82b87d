// The WebSocket frame layer against hand-written peers: what it accepts and refuses
// from the wire, and what it sends back (pongs, close frames).
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/tcp.h"
#include "net/websocket.h"
#include "net/websocket_error.h"
#include "support/co_assert.h"
#include "support/raw_websocket.h"
#include "support/run.h"
#include "support/test_data.h"

namespace brindlow::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::RunAsync;

// Frame bytes built by hand, independent of the codec under test.
std::string Frame(unsigned char b0, const std::string& payload, bool masked = false) {
  // b0 carries the FIN bit, the reserved bits and the opcode in one byte: 0x82 is a final binary
  // frame, 0x02 the same without FIN, and 0xC2 a final binary frame with a reserved bit set.
  std::string f(1, static_cast<char>(b0));
  const unsigned char m = masked ? 0x80 : 0;
  // A 7-bit length holds up to 125; 126 and 127 announce a 16-bit or a 64-bit length in network
  // byte order. A payload of 300 bytes gives 126, 0x01, 0x2C, and one of 70000 gives 127, five
  // zero bytes, then 0x01, 0x11, 0x70.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(static_cast<char>(m | 127));
    // Widened to 64 bits first, since shifting a 32-bit size by 56 would be undefined.
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> (8 * i)));
  }
  const char key[4] = {'\x5a', '\x01', '\xc3', '\x7e'};
  if (!masked) return f + payload;
  f.append(key, 4);
  // Masking XORs each byte with the key byte at its position modulo 4, so the first byte 'a'
  // (0x61) goes out as 0x61 ^ 0x5a = 0x3b.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// The payload of a close frame is its status code in network byte order: 0x03e8 is 1000, a normal
// closure.
const std::string kClose1000 = std::string("\x03\xe8", 2);

// Collects the data of any number of frames and returns it with the error that stopped the
// reading. A clean end is an error too (eof), so callers compare the code instead of testing for
// its absence.
Awaitable<std::pair<std::string, ErrorCode>> ReadToEnd(Conn& c) {
  std::string got;
  char buf[4096];
  for (;;) {
    // With kUseTuple the error comes back as a value instead of an exception, which lets the bytes
    // read before it be kept.
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
    got.append(buf, n);
    if (ec) co_return std::pair{std::move(got), ec};
  }
}

// What a peer sent, frame by frame, as "<opcode>:<payload>", until its end.
Awaitable<std::vector<std::string>> RawFramesToEnd(Conn& c) {
  std::vector<std::string> frames;
  for (;;) {
    auto f = co_await test::ReadRawFrame(c);
    // Any failed read ends the list, so a frame cut short is left out and looks the same as a
    // clean end here.
    if (!f.ok()) co_return frames;
    // The opcode is written in decimal: a pong (0xA) carrying "hi" becomes "10:hi", and a close
    // frame starts with "8:".
    frames.push_back(std::to_string(f->opcode) + ":" + f->payload);
  }
}

struct FromServerCase {
  const char* name;
  std::string wire;           // what the server sends after its 101
  bool one_byte_at_a_time;    // in single-byte writes, so headers arrive in pieces
  std::string data;           // what the client reads
  ErrorCode end;              // and the error that ends its reading
  std::vector<std::string> back;  // frames the client sends back (after writing "late")
};
// Without this GoogleTest would print a failing case's parameter as a dump of its raw bytes.
void PrintTo(const FromServerCase& c, std::ostream* os) { *os << c.name; }

class FromServer : public ::testing::TestWithParam<FromServerCase> {};

// The raw server completes the upgrade, sends the case's bytes and half-closes; the client reads
// to the end, tries one more write and half-closes in turn. Each side's half-close is what lets
// the other side's read loop finish.
TEST_P(FromServer, ClientReadsAndAnswers) {
  const auto& tc = GetParam();
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the kernel pick a free port, which the client asks the listener for, so tests
    // running in parallel do not collide.
    auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
    std::vector<std::string> back;
    auto server = [&]() -> Awaitable<void> {
      auto c = co_await listener->Accept();
      CO_ASSERT_OK(c);
      CO_ASSERT_OK(co_await test::RawAcceptWebSocket(**c));
      if (tc.one_byte_at_a_time) {
        // Each write is awaited before the loop moves on, which keeps ch alive while the buffer
        // refers to it.
        for (char ch : tc.wire) co_await asio::async_write(**c, asio::buffer(&ch, 1), asio::use_awaitable);
      } else {
        co_await asio::async_write(**c, asio::buffer(tc.wire), asio::use_awaitable);
      }
      (*c)->CloseWrite();
      // Only the sending direction is closed, so the server can still collect the client's pongs,
      // data and close frame.
      back = co_await RawFramesToEnd(**c);
    };
    auto client = [&]() -> Awaitable<void> {
      auto tcp = co_await DialTcp("127.0.0.1", listener->Port());
      CO_ASSERT_OK(tcp);
      auto ws = co_await WebSocketClient(std::move(tcp).value(), "brindlow.test");
      CO_ASSERT_OK(ws);
      auto [data, end] = co_await ReadToEnd(**ws);
      // EXPECT_TRUE on the comparison keeps a mismatch from printing both strings, which reach
      // 70300 bytes.
      EXPECT_TRUE(data == tc.data) << "read " << data.size() << " bytes";
      EXPECT_EQ(end, tc.end) << end.message();
      // The server's end is a half-close: this side may still send, unless a
      // protocol error ended it.
      auto [wec, wn] = co_await asio::async_write(**ws, asio::buffer(std::string("late")), kUseTuple);
      // eof belongs to another category and so counts as no protocol error. kTruncated is a
      // WebSocket error but is left out, because only the incoming direction is damaged and "late"
      // must still get through.
      const bool protocol_error = tc.end.category() == WebSocketCategory() && tc.end != WebSocketErrc::kTruncated;
      if (protocol_error) {
        // After a protocol error the write has to fail with the same error the read reported, and
        // the list of returned frames then holds a close frame but no "2:late".
        EXPECT_EQ(wec, tc.end) << wec.message();
      } else {
        EXPECT_FALSE(wec) << wec.message();
      }
      (*ws)->CloseWrite();
    };
    co_await (server() && client());
    // back is filled by the server coroutine, so it can be compared only after both sides have
    // finished.
    EXPECT_EQ(back, tc.back);
  });
}

// The sizes select the length encodings: 70000 is above 65535 and takes 64 bits, 300 lies between
// 126 and 65535 and takes 16.
const std::string kBig = test::PatternBytes(70000, 7);
const std::string kMid = test::PatternBytes(300, 8);

// The close codes expected back are 0x03e8 = 1000 (normal), 0x03ea = 1002 (protocol error) and
// 0x03f1 = 1009 (too big). In the truncation case the frame is 2 + 6 = 8 bytes; the first 5 leave
// the header and "abc", which the client delivers before the error. The frame over the limit is a
// bare 10-byte header announcing 2^40 bytes, so it must be refused without waiting for a payload.
// Frames before a bad one still count: "ok" is read before the stray continuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromServer,
    ::testing::Values(
        FromServerCase{"TextAndBinaryAreData", Frame(0x81, "ab") + Frame(0x82, "cd") + Frame(0x88, kClose1000), false,
                       "abcd", asio::error::eof, {"2:late", "8:" + kClose1000}},
        FromServerCase{"PingInsideAFragmentedMessageIsAnswered",
                       Frame(0x02, "ab") + Frame(0x89, "hi") + Frame(0x00, "c") + Frame(0x80, "d") +
                           Frame(0x88, kClose1000),
                       true, "abcd", asio::error::eof, {"10:hi", "2:late", "8:" + kClose1000}},
        FromServerCase{"SixteenAndSixtyFourBitLengths", Frame(0x82, kBig) + Frame(0x82, kMid) + Frame(0x82, ""), true,
                       kBig + kMid, asio::error::eof, {"2:late", "8:" + kClose1000}},
        FromServerCase{"BytesAfterTheCloseFrameAreIgnored", Frame(0x82, "ab") + Frame(0x88, "") + Frame(0x82, "zz"),
                       false, "ab", asio::error::eof, {"2:late", "8:" + kClose1000}},
        FromServerCase{"SocketClosedBetweenFramesIsTheEnd", Frame(0x82, "ab"), false, "ab", asio::error::eof,
                       {"2:late", "8:" + kClose1000}},
        FromServerCase{"SocketClosedInsideAFrameIsTruncation", Frame(0x82, "abcdef").substr(0, 5), false, "abc",
                       make_error_code(WebSocketErrc::kTruncated), {"2:late", "8:" + kClose1000}},
        FromServerCase{"MaskedServerFrame", Frame(0x82, "ab", true), false, "",
                       make_error_code(WebSocketErrc::kMaskedServerFrame), {"8:" + std::string("\x03\xea", 2)}},
        FromServerCase{"ReservedBit", Frame(0xC2, "ab"), false, "", make_error_code(WebSocketErrc::kReservedBits),
                       {"8:" + std::string("\x03\xea", 2)}},
        FromServerCase{"UnknownOpcode", Frame(0x83, "ab"), false, "", make_error_code(WebSocketErrc::kBadOpcode),
                       {"8:" + std::string("\x03\xea", 2)}},
        FromServerCase{"ContinuationWithoutAMessage", Frame(0x82, "ok") + Frame(0x80, "ab"), false, "ok",
                       make_error_code(WebSocketErrc::kBadContinuation), {"8:" + std::string("\x03\xea", 2)}},
        FromServerCase{"OversizedControlFrame", Frame(0x89, std::string(126, 'p')), false, "",
                       make_error_code(WebSocketErrc::kControlTooLarge), {"8:" + std::string("\x03\xea", 2)}},
        FromServerCase{"FrameOverTheLimit", std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10), false, "",
                       make_error_code(WebSocketErrc::kFrameTooLarge), {"8:" + std::string("\x03\xf1", 2)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A raw client: the upgrade request (and whatever follows it in the same write), then
// the response head.
Awaitable<std::string> RawUpgrade(Conn& c, const std::string& request) {
  co_await asio::async_write(c, asio::buffer(request), asio::use_awaitable);
  std::string head;
  char ch;
  // Reading byte by byte stops exactly at the blank line, so frames the server sends right behind
  // its response stay in the connection for the caller to read.
  while (!head.ends_with("\r\n\r\n")) {
    auto [ec, n] = co_await asio::async_read(c, asio::buffer(&ch, 1), kUseTuple);
    // On an early end the partial head is returned, and the caller's check of the status line then
    // fails.
    if (ec) break;
    head.push_back(ch);
  }
  co_return head;
}

// extra_headers must be empty or consist of whole lines ending in CRLF, since the CRLF added after
// it closes the head. The default key is the example from RFC 6455, whose accept value is known.
std::string Request(const std::string& extra_headers, const std::string& version = "13",
                    const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
  // Connection is sent as a list, so the server has to find the Upgrade token among others instead
  // of comparing the whole value.
  return "GET /~!ryx HTTP/1.1\r\nHost: brindlow.test\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
         "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: " + version + "\r\n" + extra_headers + "\r\n";
}

struct UpgradeCase {
  const char* name;
  std::string request;
  std::string status_line;  // of the answer
  std::string error;        // of WebSocketServer, "" when it accepts
};
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }

class ServerUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(ServerUpgrade, AnswersTheRequest) {
  const auto& tc = GetParam();
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
    std::string head;
    auto server = [&]() -> Awaitable<void> {
      auto c = co_await listener->Accept();
      CO_ASSERT_OK(c);
      auto ws = co_await WebSocketServer(std::move(c).value());
      if (tc.error.empty()) {
        CO_ASSERT_OK(ws);
        (*ws)->Close();
      } else {
        // A refusal has two visible sides: the error returned here, and the HTTP answer that still
        // has to reach the client, which is checked after both coroutines end.
        CO_ASSERT_FALSE(ws.ok());
        EXPECT_EQ(ws.error().text(), tc.error);
      }
    };
    auto client = [&]() -> Awaitable<void> {
      auto tcp = co_await DialTcp("127.0.0.1", listener->Port());
      CO_ASSERT_OK(tcp);
      head = co_await RawUpgrade(**tcp, tc.request);
    };
    co_await (server() && client());
    // The CRLF makes this match the entire status line, so a longer reason phrase would not pass.
    EXPECT_TRUE(head.starts_with(tc.status_line + "\r\n")) << head;
    // The expected value belongs to one key, so an accepted case has to use the default key of
    // Request.
    if (tc.error.empty()) {
      // The accept value of RFC 6455's own example key.
      EXPECT_EQ(test::HeaderValue(head, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }
    // With a 426 the server names the version it does speak, which tells the client what to retry
    // with.
    if (tc.status_line.find("426") != std::string::npos) {
      EXPECT_EQ(test::HeaderValue(head, "Sec-WebSocket-Version"), "13");
    }
  });
}

// The refused cases are requests that each fail a different check. The short key is 8 base64
// characters with one pad, 5 bytes where 16 are required; NoUpgradeHeader leaves out both Upgrade
// and Connection; Post is complete apart from its method.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUpgrade,
    ::testing::Values(
        UpgradeCase{"Valid", Request(""), "HTTP/1.1 101 Switching Protocols", ""},
        UpgradeCase{"OldVersion", Request("", "8"), "HTTP/1.1 426 Upgrade Required",
                    "websocket accept: unsupported version \"8\""},
        UpgradeCase{"KeyNotSixteenBytes", Request("", "13", "c2hvcnQ="), "HTTP/1.1 400 Bad Request",
                    "websocket accept: invalid Sec-WebSocket-Key"},
        UpgradeCase{"NoUpgradeHeader",
                    "GET /~!ryx HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "websocket accept: not an upgrade to websocket"},
        UpgradeCase{"Post",
                    "POST /~!ryx HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "websocket accept: not a GET request of HTTP/1.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketServerSide, FramesRightBehindTheRequestAreKeptAndUnmaskedOnesRefused) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
    std::vector<std::string> back;
    auto server = [&]() -> Awaitable<void> {
      auto c = co_await listener->Accept();
      CO_ASSERT_OK(c);
      auto ws = co_await WebSocketServer(std::move(c).value());
      CO_ASSERT_OK(ws);
      // One call covers both halves of the test: the masked frame's data is delivered, then the
      // unmasked frame ends the reading with its error.
      auto [data, end] = co_await ReadToEnd(**ws);
      EXPECT_EQ(data, "first");
      EXPECT_EQ(end, make_error_code(WebSocketErrc::kUnmaskedClientFrame)) << end.message();
    };
    auto client = [&]() -> Awaitable<void> {
      auto tcp = co_await DialTcp("127.0.0.1", listener->Port());
      CO_ASSERT_OK(tcp);
      // A client that does not wait for the answer: its first frame shares the write.
      const std::string head = co_await RawUpgrade(**tcp, Request("") + Frame(0x82, "first", true));
      EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
      // Sent only after the 101 has been read, so this frame reaches a server that has already
      // accepted the upgrade.
      co_await asio::async_write(**tcp, asio::buffer(Frame(0x82, "unmasked")), asio::use_awaitable);
      back = co_await RawFramesToEnd(**tcp);
    };
    co_await (server() && client());
    // The server's close frame is unmasked, with 1002 (protocol error).
    EXPECT_EQ(back, std::vector<std::string>{"8:" + std::string("\x03\xea", 2)});
  });
}

TEST(WebSocketClientSide, FramesInTheSameWriteAsTheAnswerAreKept) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
    auto server = [&]() -> Awaitable<void> {
      auto c = co_await listener->Accept();
      CO_ASSERT_OK(c);
      // The frames are handed over with the answer, so the client may receive them while still
      // reading the response head and must pass them on to its first reads.
      CO_ASSERT_OK(co_await test::RawAcceptWebSocket(**c, Frame(0x82, "early") + Frame(0x88, kClose1000)));
      // Reading until the client's end keeps the server's connection open while the client is
      // still working; the frames themselves do not matter here.
      co_await RawFramesToEnd(**c);
    };
    auto client = [&]() -> Awaitable<void> {
      auto tcp = co_await DialTcp("127.0.0.1", listener->Port());
      CO_ASSERT_OK(tcp);
      auto ws = co_await WebSocketClient(std::move(tcp).value(), "brindlow.test");
      CO_ASSERT_OK(ws);
      auto [data, end] = co_await ReadToEnd(**ws);
      EXPECT_EQ(data, "early");
      EXPECT_EQ(end, asio::error::eof);
      (*ws)->Close();
    };
    co_await (server() && client());
  });
}

TEST(WebSocketClientSide, WrongAcceptValueFailsTheHandshake) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
    auto server = [&]() -> Awaitable<void> {
      auto c = co_await listener->Accept();
      CO_ASSERT_OK(c);
      std::string buf(4096, '\0');
      // The request only has to arrive before the answer goes out; its contents and the read's
      // outcome are ignored.
      co_await (*c)->async_read_some(asio::buffer(buf), kUseTuple);
      // The reply is a valid upgrade in every respect but one: its accept value is the one for the
      // RFC's example key, not for the key this client sent.
      const std::string reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
      co_await asio::async_write(**c, asio::buffer(reply), kUseTuple);
    };
    auto client = [&]() -> Awaitable<void> {
      auto tcp = co_await DialTcp("127.0.0.1", listener->Port());
      CO_ASSERT_OK(tcp);
      auto ws = co_await WebSocketClient(std::move(tcp).value(), "brindlow.test");
      CO_ASSERT_FALSE(ws.ok());
      EXPECT_EQ(ws.error().text(), "websocket handshake: wrong Sec-WebSocket-Accept");
    };
    co_await (server() && client());
  });
}

}  // namespace
}  // namespace brindlow::net
