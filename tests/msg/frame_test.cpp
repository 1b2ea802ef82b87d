// Frame codec over plain buffers: exact bytes, the read limit and the order in
// which a reader rejects bad input.
#include <gtest/gtest.h>

#include "msg/frame.h"
#include "msg/msg_json.h"

namespace brindlow::msg {
namespace {

using namespace std::string_literals;

// A header with an arbitrary (possibly negative) length.
std::string Header(char kind, std::uint64_t length) {
  // The length is unsigned here, so a negative one is passed as its two's complement: -1 becomes
  // eight 0xff bytes. The result is 9 bytes, the kind and then the length.
  FrameHeader h = EncodeHeader(kind, length);
  // The size is given explicitly because most lengths contain zero bytes, at which a C string
  // would end.
  return std::string(h.data(), h.size());
}

// A CloseProxy body of exactly n bytes ({"proxy_name":"aaa..."}).
std::string BodyOfSize(std::size_t n) {
  const std::string open = R"({"proxy_name":")", close = R"("})";
  // The fixed parts take 15 and 2 characters, so n = 10240 gives 10223 letters. n must be at least
  // 17, or the unsigned subtraction wraps round.
  return open + std::string(n - open.size() - close.size(), 'a') + close;
}

TEST(FrameBytes, ExactFramesOfTheWireFormat) {
  // The s suffix keeps the zero bytes inside the literals. Empty fields are left out of the body,
  // but Login still writes its empty client_spec object, which makes 18 bytes, hence \x12.
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {ReqWorkConn{}, "r\0\0\0\0\0\0\0\x02{}"s},
      {Ping{}, "h\0\0\0\0\0\0\0\x02{}"s},
      {Login{}, "o\0\0\0\0\0\0\0\x12{\"client_spec\":{}}"s},
      {Pong{"x"}, "4\0\0\0\0\0\0\0\x0d{\"error\":\"x\"}"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeFrame(c.m).Bytes(), c.want) << KindOf(c.m);
  }
  // The length is big-endian over all eight bytes.
  EXPECT_EQ(Header('p', 0x0102030405060708ull), "p\x01\x02\x03\x04\x05\x06\x07\x08"s);
}

TEST(FrameBytes, WritingHasNoLimit) {
  NewProxy big;
  big.ProxyName = "p";
  // Each domain takes 11 characters plus quotes and a comma, about 28000 bytes in all, well over
  // the 10240 a reader accepts.
  big.CustomDomains.assign(2000, "example.com");
  EncodedFrame f = EncodeFrame(big);
  ASSERT_GT(f.body.size(), static_cast<std::size_t>(kMaxMsgLength));
  EXPECT_EQ(f.header[0], 'p');
  EXPECT_EQ(std::string(f.header.data(), f.header.size()), Header('p', f.body.size()));
  // The same bytes are refused by a reader, at the length.
  auto parsed = ParseFrame(f.Bytes());
  ASSERT_FALSE(parsed.ok());
  EXPECT_TRUE(parsed.error().IsSame(ErrMaxMsgLength()));
}

TEST(FrameParse, EveryKindRoundTripsAndFramesFollowEachOther) {
  NatHoleResp resp;
  resp.Sid = "s";
  resp.DetectBehavior.CandidatePorts = {{1, 2}};
  NewProxy proxy;
  proxy.ProxyName = "web";
  proxy.RemotePort = 80;
  NatHoleVisitor visitor;
  visitor.TransactionID = "t";
  NatHoleClient client;
  client.Sid = "s";
  const Message messages[] = {Login{"1.4.1", "", "linux", "amd64", "u", "k", 1, "", {{"a", "b"}}, "", {}, 1},
                              LoginResp{"v", "r", ""}, proxy,
                              NewProxyResp{"web", ":80", ""}, CloseProxy{"web"}, NewWorkConn{"r", "k", 7},
                              ReqWorkConn{}, StartWorkConn{"web", "1.2.3.4", "5.6.7.8", 1, 2, ""},
                              NewVisitorConn{"r", "p", "s", 3, true, false}, NewVisitorConnResp{"p", ""}, Ping{"k", 9},
                              Pong{}, UDPPacket{Bytes{"\x01\x02"s}, UDPAddr{"1.2.3.4", 5, ""}, std::nullopt},
                              visitor, client, resp,
                              NatHoleSid{"t", "s", true, "n"}, NatHoleReport{"s", true}};
  std::string stream;
  for (const auto& m : messages) stream += EncodeFrame(m).Bytes();
  // A view into stream, which must therefore stay unchanged while the frames are taken off its
  // front.
  std::string_view rest = stream;
  for (const auto& want : messages) {
    auto parsed = ParseFrame(rest);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    // The result has three outcomes: an error, success without a value when more bytes are needed,
    // or success with a frame.
    ASSERT_TRUE(parsed->has_value()) << "incomplete at kind " << KindOf(want);
    EXPECT_EQ(KindOf((*parsed)->message), KindOf(want));
    EXPECT_TRUE((*parsed)->message == want) << KindOf(want);
    // consumed covers header and body, so the next frame starts right there. A wrong count would
    // make the next round fail.
    rest.remove_prefix((*parsed)->consumed);
  }
  EXPECT_TRUE(rest.empty());
}

TEST(FrameParse, LimitAndLengthRules) {
  struct Case {
    const char* name;
    std::string bytes;
    // Exactly one of these: a sentinel error, a decoder error, more bytes needed, or a frame.
    Error want_sentinel;
    // A row that sets neither flag and has an empty Error expects a complete frame.
    bool want_decoder_error = false;
    bool want_more = false;
  } cases[] = {
      {"10240 bytes are read", Header('c', 10240) + BodyOfSize(10240), {}},
      {"10241 fail at the length, no body byte needed", Header('c', 10241), ErrMaxMsgLength()},
      {"largest positive length", Header('c', 0x7fffffffffffffffull), ErrMaxMsgLength()},
      {"negative length", Header('c', static_cast<std::uint64_t>(-1)), ErrMsgLength()},
      {"most negative length", Header('c', 0x8000000000000000ull), ErrMsgLength()},
      {"unknown kind fails before any length byte", "x", ErrMsgType()},
      {"kind zero byte", "\0\0\0\0\0\0\0\0\x02{}"s, ErrMsgType()},
      {"empty body is not JSON", Header('h', 0), {}, true},
      {"body not a JSON object", Header('h', 2) + "[]", {}, true},
      {"nothing yet", "", {}, false, true},
      {"kind only", "h", {}, false, true},
      {"half a length", "h\0\0\0"s, {}, false, true},
      {"body short by one", Header('h', 2) + "{", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows pin the order of the checks: kind first, then the length once its eight bytes are
    // there, then the body. So "x" fails at once while "h" asks for more, and 10241 fails with no
    // body present.
    auto parsed = ParseFrame(c.bytes);
    // An empty Error converts to false, so rows without a sentinel fall through to the flags.
    if (c.want_sentinel) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_TRUE(parsed.error().IsSame(c.want_sentinel)) << parsed.error().text();
      // Framing errors also match kBadFrame, but JSON errors below do not, so a caller can tell a
      // broken frame from a bad body.
      EXPECT_TRUE(parsed.error().Is(kBadFrame));
    } else if (c.want_decoder_error) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_FALSE(parsed.error().Is(kBadFrame)) << parsed.error().text();
    } else if (c.want_more) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().text();
      EXPECT_FALSE(parsed->has_value());
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.error().text();
      ASSERT_TRUE(parsed->has_value());
      // For the 10240 row this is 9 + 10240 = 10249 bytes.
      EXPECT_EQ((*parsed)->consumed, c.bytes.size());
    }
  }
}

TEST(FrameParse, ErrorTexts) {
  // The text matters beyond this test: the dispatcher's test compares ReadError with this same
  // string.
  EXPECT_EQ(ErrMsgType().text(), "message type error");
  EXPECT_EQ(ErrMaxMsgLength().text(), "message length exceed the limit");
  EXPECT_EQ(ErrMsgLength().text(), "message length error");
  EXPECT_EQ(ErrMsgFormat().text(), "message format error");
}

TEST(FrameParse, BodyDecodesIntoTheCallersRecordWhateverTheKind) {
  // A NewProxyResp frame read by a caller that expects LoginResp: matching keys fill
  // it, the others are ignored.
  auto frame = EncodeFrame(NewProxyResp{"web", ":8080", "refused"}).Bytes();
  ASSERT_EQ(frame[0], '2');
  ASSERT_FALSE(CheckKind(frame[0]));
  // The alternative held beforehand selects the record to decode into; the frame's kind '2' plays
  // no part in DecodeBodyInto, which gets just the body.
  Message into = LoginResp{};
  ASSERT_FALSE(DecodeBodyInto(std::string_view(frame).substr(kFrameHeaderSize), into));
  // The error key is common to both records, so "refused" arrives, while the proxy name and
  // address have no place in LoginResp.
  EXPECT_EQ(std::get<LoginResp>(into), (LoginResp{"", "", "refused"}));
}

}  // namespace
}  // namespace brindlow::msg
