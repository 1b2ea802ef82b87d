// Frames over connections: one write per frame, and each read failure raised at
// the byte where the frame goes wrong (later bytes stay unread).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include "msg/io.h"
#include "msg/msg_json.h"
#include "net/pipe.h"
#include "msg/scripted_conn.h"
#include "support/run.h"

namespace brindlow::msg {
namespace {

using namespace std::string_literals;
using test::ScriptedConn;

// Copies the encoded header into a string so that scripts can be built by concatenation. The
// explicit size keeps the zero bytes, where a C-string constructor would stop.
std::string Header(char kind, std::uint64_t length) {
  FrameHeader h = EncodeHeader(kind, length);
  return std::string(h.data(), h.size());
}

class MsgIoTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  // Captures body by reference, so body has to outlive RunAsync. Bodies use EXPECT_ macros because
  // a failed ASSERT_ expands to a plain return, which a coroutine does not allow.
  template <class F>
  void Run(F body) {
    test::RunAsync(io_, [&]() -> Awaitable<void> { co_await body(); });
  }
};

TEST_F(MsgIoTest, WriteMsgSendsHeaderAndBodyInOneCall) {
  ScriptedConn conn(io_.get_executor(), {});
  NewProxy big;
  big.ProxyName = "big";
  // Each entry takes 14 bytes of JSON with its quotes and comma, so the list alone is about 28,000
  // bytes, against the 10,240 that the read tests accept.
  big.CustomDomains.assign(2000, "example.com");  // larger than a reader accepts: still written
  Run([&]() -> Awaitable<void> {
    const Message req = ReqWorkConn{}, big_msg = big;
    EXPECT_FALSE(co_await WriteMsg(conn, req));
    EXPECT_FALSE(co_await WriteMsg(conn, big_msg));
  });
  ASSERT_EQ(conn.writes().size(), 2u);
  // The s suffix keeps the embedded zeros: kind byte r, then eight length bytes with the most
  // significant first, here 2, then the two-byte body.
  EXPECT_EQ(conn.writes()[0], "r\0\0\0\0\0\0\0\x02{}"s);
  EXPECT_EQ(conn.writes()[1], EncodeFrame(big).Bytes());
  EXPECT_GT(conn.writes()[1].size(), static_cast<std::size_t>(kMaxMsgLength));
}

TEST_F(MsgIoTest, FramesCrossAPipeInOrder) {
  auto [a, b] = net::Pipe(io_.get_executor());
  const Message sent[] = {Login{"1.4.1", "", "linux", "amd64", "u", "k", 5, "", {}, "", {}, 0}, ReqWorkConn{},
                          Ping{}, NewWorkConn{"run", "", 0}};
  Run([&]() -> Awaitable<void> {
    for (const auto& m : sent) EXPECT_FALSE(co_await WriteMsg(*a, m));
    for (const auto& want : sent) {
      auto got = co_await ReadMsg(*b);
      EXPECT_TRUE(got.ok()) << got.error().text();
      if (got.ok()) {
        EXPECT_TRUE(*got == want) << KindOf(want);
      }
    }
    // Every frame has been read, so the next read meets the end at a frame boundary and reports
    // plain EOF, not the unexpected EOF of a cut frame.
    a->Close();
    auto end = co_await ReadMsg(*b);
    EXPECT_TRUE(end.error().Is(errkind::kEOF));
  });
}

TEST_F(MsgIoTest, ReadIsIndependentOfHowTheBytesArrive) {
  const std::string frame = EncodeFrame(NewProxyResp{"web", ":80", ""}).Bytes();
  // The second list starts empty and is filled by the loop below with one chunk per byte. The last
  // one cuts at 5, inside the nine-byte header, and at 11, two bytes into the body.
  std::vector<std::vector<std::string>> splits = {{frame}, {}, {frame.substr(0, 1), frame.substr(1)},
                                                  {frame.substr(0, 5), frame.substr(5, 6), frame.substr(11)}};
  for (char c : frame) splits[1].push_back(std::string(1, c));
  for (const auto& chunks : splits) {
    ScriptedConn conn(io_.get_executor(), chunks);
    Run([&]() -> Awaitable<void> {
      auto got = co_await ReadMsg(conn);
      EXPECT_TRUE(got.ok()) << got.error().text();
      if (got.ok()) {
        EXPECT_EQ(std::get<NewProxyResp>(*got), (NewProxyResp{"web", ":80", ""}));
      }
    });
  }
}

TEST_F(MsgIoTest, ReadFailuresAndWhatStaysUnread) {
  // The 17 bytes are the JSON around the value, 15 up to its opening quote and 2 to close it, so
  // the body sits exactly on the limit.
  const std::string body10240 = R"({"proxy_name":")" + std::string(10240 - 17, 'a') + R"("})";
  ASSERT_EQ(body10240.size(), 10240u);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want_error;  // "" = a message is read; "*decoder*" = the JSON decoder's own text
    std::string want_unread;
  } cases[] = {
      {"10240-byte body is read", {Header('c', 10240), body10240}, "", ""},
      {"10241 fails before any body byte", {Header('c', 10241), "{\"x\":1}"}, "message length exceed the limit",
       "{\"x\":1}"},
      {"negative length", {Header('c', static_cast<std::uint64_t>(-2)), "{}"}, "message length error", "{}"},
      {"unknown kind fails before the length", {"x" + Header('c', 2).substr(1) + "{}"}, "message type error",
       Header('c', 2).substr(1) + "{}"},
      {"end of stream before a frame", {}, "End of file", ""},
      {"end of stream inside the length", {"h\0\0\0"s}, "unexpected EOF", ""},
      {"end of stream inside the body", {Header('h', 2), "{"}, "unexpected EOF", ""},
      {"a read that returns nothing inside the body", {Header('h', 2), "{", "", "}"}, "message format error", "}"},
      {"empty body is not JSON", {Header('h', 0)}, "*decoder*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn(io_.get_executor(), c.chunks);
    Run([&]() -> Awaitable<void> {
      auto got = co_await ReadMsg(conn);
      if (c.want_error.empty()) {
        EXPECT_TRUE(got.ok()) << got.error().text();
      } else if (c.want_error == "*decoder*") {
        EXPECT_FALSE(got.ok());
        // A JSON failure must stay distinguishable from a framing failure, so the kind is checked
        // instead of the decoder's wording.
        EXPECT_FALSE(got.error().Is(kBadFrame)) << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), c.want_error);
      }
    });
    // ScriptedConn keeps what does not fit the reader's buffer, so reading too far shows up here
    // even when a whole frame is one chunk, as in the unknown-kind case.
    EXPECT_EQ(conn.Unread(), c.want_unread);
  }
}

TEST_F(MsgIoTest, ReadMsgIntoDecodesIntoTheExpectedRecord) {
  // The frame says NewProxyResp; the caller expects LoginResp and gets the keys they share.
  ScriptedConn conn(io_.get_executor(), {EncodeFrame(NewProxyResp{"web", "", "denied"}).Bytes(), "x"});
  Run([&]() -> Awaitable<void> {
    LoginResp resp;
    EXPECT_FALSE(co_await ReadMsgInto(conn, resp));
    EXPECT_EQ(resp, (LoginResp{"", "", "denied"}));
    // The kind code must still be one of the table.
    EXPECT_EQ((co_await ReadMsgInto(conn, resp)).text(), "message type error");
  });
}

}  // namespace
}  // namespace brindlow::msg
