// The packet link framing over an in-memory stream, the IP header parsing, the CIDR
// text and the two routers.
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client/vnet/ip_net.h"
#include "client/vnet/message.h"
#include "client/vnet/packet.h"
#include "client/vnet/router.h"
#include "client/vnet/memory_device.h"
#include "net/pipe.h"
#include "support/run.h"

namespace brindlow::vnet {
namespace {

using test::Packet;

// Takes ints so that call sites can write plain byte values; each one is narrowed to a single
// byte.
Packet Bytes(std::initializer_list<int> v) {
  Packet p;
  for (int b : v) p.push_back(static_cast<unsigned char>(b));
  return p;
}

// (Initializer lists inside coroutines trip GCC 12, hence the values out here.)
const Packet kPrefix320 = Bytes({0x40, 0x01, 0, 0});

// The announced length and the real body size are independent, so broken frames can be built:
// Frame(10, 4) promises 10 bytes but holds 4 after its prefix, 8 bytes in all.
Packet Frame(std::uint32_t announced, std::size_t body) {
  auto prefix = EncodeLength(announced);
  Packet p(prefix.begin(), prefix.end());
  p.resize(p.size() + body, 0xab);
  return p;
}

// Writes `raw` into one end of a pipe, closes it, and reads messages from the other
// end until one fails; returns the packets read and the error that stopped it.
std::pair<std::vector<Packet>, std::string> ReadAll(const Packet& raw) {
  asio::io_context io;
  std::vector<Packet> got;
  std::string error;
  brindlow::test::RunAsync(io, [&]() -> Awaitable<void> {
    // The pipe must hold all of raw, because the write is awaited before anything reads; with a
    // smaller buffer it would wait for a reader that never starts.
    auto [w, r] = net::Pipe(io.get_executor(), raw.size() + 16);
    co_await asio::async_write(*w, asio::buffer(raw), kUseTuple);
    // Closing the writer gives the loop below its end: once the buffered bytes are used up, the
    // next read fails.
    w->Close();
    Packet p;
    for (;;) {
      Error err = co_await ReadMessage(*r, p);
      if (err) {
        error = err.text();
        break;
      }
      got.push_back(p);
    }
  });
  return {got, error};
}

TEST(VnetMessage, FramesRoundTripWithALittleEndianLength) {
  asio::io_context io;
  brindlow::test::RunAsync(io, [&]() -> Awaitable<void> {
    auto [w, r] = net::Pipe(io.get_executor());
    const Packet a = test::IPv4Packet("10.0.0.1", "10.0.0.2", 300);
    EXPECT_FALSE(co_await WriteMessage(*w, a));
    const Packet seven(1, 7);
    EXPECT_FALSE(co_await WriteMessage(*w, seven));
    // The first frame is taken apart by hand, prefix and then body, to pin the bytes on the wire.
    // The second goes through ReadMessage, which can only succeed if the first frame occupied
    // exactly 4 + 320 bytes.
    Packet prefix(4);
    co_await asio::async_read(*r, asio::buffer(prefix), kUseTuple);
    EXPECT_EQ(prefix, kPrefix320);
    Packet first(320);
    co_await asio::async_read(*r, asio::buffer(first), kUseTuple);
    EXPECT_EQ(first, a);
    Packet second;
    EXPECT_FALSE(co_await ReadMessage(*r, second));
    EXPECT_EQ(second, seven);
  });
}

TEST(VnetMessage, MalformedStreamsEndWithTheirTexts) {
  struct Case {
    const char* name;
    Packet raw;
    std::size_t packets;  // read before the failure
    std::string error;
  };
  // The oversized frames carry no body, so their error shows that the length is refused from the
  // prefix alone, before any data is awaited. The last case checks that packets read before a
  // failure are still delivered.
  const std::vector<Case> cases = {
      {"zero length", Frame(0, 0), 0, "message length is 0"},
      {"one byte over the limit", Frame(1048577, 0), 0, "message too large: 1048577 > 1048576"},
      {"huge length", Frame(0xffffffff, 0), 0, "message too large: 4294967295 > 1048576"},
      {"length cut short", Bytes({5, 0}), 0, "read message length error: unexpected EOF"},
      {"data cut short", Frame(10, 4), 0, "read message data error: unexpected EOF"},
      {"zero length after a good frame", [] {
         auto p = Frame(3, 3);
         auto z = Frame(0, 0);
         p.insert(p.end(), z.begin(), z.end());
         return p;
       }(), 1, "message length is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [packets, error] = ReadAll(c.raw);
    EXPECT_EQ(packets.size(), c.packets);
    EXPECT_EQ(error, c.error);
  }
  // A clean end of stream between frames is the stream's own end, wrapped.
  auto [packets, error] = ReadAll(Frame(2, 2));
  EXPECT_EQ(packets.size(), 1u);
  // Only the start of the text is compared, so the wording of the wrapped stream error is left
  // open.
  EXPECT_EQ(error.rfind("read message length error: ", 0), 0u) << error;
}

TEST(VnetMessage, TheLargestAllowedFrameIsRead) {
  // The limit is inclusive: 1048576 bytes pass, while the table above refuses one byte more.
  auto [packets, error] = ReadAll(Frame(1048576, 1048576));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 1048576u);
}

TEST(VnetPacket, HeadersParseOrFailWithTheirTexts) {
  // 12 bytes of payload after a 20-byte header give the TotalLen of 32 expected below.
  const Packet v4 = test::IPv4Packet("192.168.7.1", "100.86.0.2", 12);
  auto h = ParseIPv4Header(v4);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Src.to_string(), "192.168.7.1");
  EXPECT_EQ(h->Dst.to_string(), "100.86.0.2");
  EXPECT_EQ(h->Len, 20);
  EXPECT_EQ(h->TotalLen, 32);
  EXPECT_EQ(h->ID, 0x1234);
  // Flags holds the three bits above the fragment offset; 2 is "don't fragment".
  EXPECT_EQ(h->Flags, 2);

  // A 40-byte fixed header and 8 bytes of payload, matching the length set in byte 5.
  Packet v6(48, 0);
  v6[0] = 0x6a;  // version 6, traffic class 0xa5
  // The traffic class spans two bytes: the low half of byte 0 (a) and the high half of byte 1 (5)
  // make 0xa5.
  v6[1] = 0x50;
  v6[5] = 8;  // payload length
  v6[23] = 1;  // src ::1
  v6[24] = 0xfd;
  v6[39] = 2;  // dst fd00::2
  auto h6 = ParseIPv6Header(v6);
  ASSERT_TRUE(h6.ok());
  EXPECT_EQ(h6->Src.to_string(), "::1");
  EXPECT_EQ(h6->Dst.to_string(), "fd00::2");
  EXPECT_EQ(h6->PayloadLen, 8);
  EXPECT_EQ(h6->TrafficClass, 0xa5);

  Packet short_ihl = v4;
  // The low half of the first byte counts 32-bit words, so 4 means a 16-byte header, less than the
  // 20 bytes IPv4 requires.
  short_ihl[0] = 0x44;
  Packet long_ihl = v4;
  long_ihl[0] = 0x4f;  // 60 bytes of header in a 32-byte packet
  struct Case {
    const char* name;
    Packet p;
    std::string error;
  };
  // ParseAddrs chooses the parser by the version in the first byte, so each packet reaches the
  // check meant for it. An empty packet has no such byte and is reported as version 0.
  const std::vector<Case> cases = {
      {"ipv4 below 20 bytes", Packet(v4.begin(), v4.begin() + 19), "header too short"},
      {"ipv4 header length below 20", short_ihl, "header too short"},
      {"ipv4 options past the end", long_ihl, "extension header too short"},
      {"ipv6 below 40 bytes", Packet(v6.begin(), v6.begin() + 39), "header too short"},
      {"version 5", Bytes({0x50, 0, 0, 0}), "unknown packet version 5"},
      {"empty", Packet{}, "unknown packet version 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseAddrs(c.p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto both = ParseAddrs(v6);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->Dst.to_string(), "fd00::2");
}

TEST(VnetIPNet, CIDRTextsGiveAddressAndNetwork) {
  struct Case {
    const char* text;
    const char* addr;  // nullptr: refused
    const char* net;
  };
  const Case cases[] = {
      {"100.86.0.1/24", "100.86.0.1", "100.86.0.0/24"},
      {"10.1.2.3/32", "10.1.2.3", "10.1.2.3/32"},
      {"10.1.2.3/0", "10.1.2.3", "0.0.0.0/0"},
      {"10.255.255.255/9", "10.255.255.255", "10.128.0.0/9"},
      {"fd00::5/64", "fd00::5", "fd00::/64"},
      {"fd00::ff:1/120", "fd00::ff:1", "fd00::ff:0/120"},
      {"100.86.0.1", nullptr, nullptr},
      {"100.86.0.1/33", nullptr, nullptr},
      {"100.86.0.1/", nullptr, nullptr},
      {"100.86.0.1/-1", nullptr, nullptr},
      {"100.86.0.1/24x", nullptr, nullptr},
      {"fd00::1/129", nullptr, nullptr},
      {"host/24", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseCIDR(c.text);
    // A refused text must be quoted whole in the error; the continue skips the value checks, which
    // need a parsed result.
    if (c.addr == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), std::string("invalid CIDR address: ") + c.text);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Addr.to_string(), c.addr);
    EXPECT_EQ(r->Net.String(), c.net);
  }
  auto n = ParseCIDR("10.128.0.0/9")->Net;
  // With /9 the top bit of the second byte decides: 200 has it set and 127 does not. The
  // IPv4-mapped form two lines down counts as an IPv6 address and does not match an IPv4 network.
  EXPECT_TRUE(n.Contains(asio::ip::make_address("10.200.1.1")));
  EXPECT_FALSE(n.Contains(asio::ip::make_address("10.127.255.255")));
  EXPECT_FALSE(n.Contains(asio::ip::make_address("::ffff:10.200.1.1")));
}

// Routers hold links; the links here are idle pipe ends.
class VnetRouter : public ::testing::Test {
 protected:
  // The far end is stored in peers_ so that it lives as long as the fixture; the tests compare
  // link pointers and send nothing.
  LinkPtr NewLink() {
    auto [a, b] = net::Pipe(io_.get_executor());
    peers_.push_back(std::move(b));
    return LinkPtr(std::move(a));
  }
  static asio::ip::address A(const char* s) { return asio::ip::make_address(s); }
  // Uses the parsed value without checking it, so it must be given valid CIDR text only.
  static IPNet Net(const char* cidr) { return ParseCIDR(cidr)->Net; }

  asio::io_context io_;
  std::vector<net::ConnPtr> peers_;
};

TEST_F(VnetRouter, ClientRouterFindsTheFirstRouteHoldingTheDestination) {
  ClientRouter r;
  auto a = NewLink(), b = NewLink();
  // One route can hold several networks, of both address families, that lead to the same link.
  r.AddRoute("a", {Net("10.0.0.0/8"), Net("fd00::/64")}, a);
  r.AddRoute("b", {Net("192.168.1.7/32")}, b);
  EXPECT_EQ(r.FindConn(A("10.9.9.9")), a);
  EXPECT_EQ(r.FindConn(A("fd00::9")), a);
  EXPECT_EQ(r.FindConn(A("192.168.1.7")), b);
  EXPECT_EQ(r.FindConn(A("192.168.1.8")), nullptr);

  // Re-registering a name replaces its route; removing by link removes only that one.
  auto a2 = NewLink();
  r.AddRoute("a", {Net("10.1.0.0/16")}, a2);
  EXPECT_EQ(r.FindConn(A("10.9.9.9")), nullptr);
  EXPECT_EQ(r.FindConn(A("10.1.0.1")), a2);
  r.RemoveConnRoute(a.get());  // the old link of "a" is gone already: nothing changes
  EXPECT_EQ(r.FindConn(A("10.1.0.1")), a2);
  r.RemoveConnRoute(a2.get());
  EXPECT_EQ(r.FindConn(A("10.1.0.1")), nullptr);
  EXPECT_EQ(r.FindConn(A("192.168.1.7")), b);
  r.DelRoute("b");
  EXPECT_EQ(r.FindConn(A("192.168.1.7")), nullptr);
}

TEST_F(VnetRouter, ServerRouterKeepsTheLastSenderAndForgetsAnEndedLink) {
  ServerRouter r;
  auto first = NewLink(), second = NewLink();
  r.RegisterSrcIP(A("100.86.0.2"), first);
  r.RegisterSrcIP(A("100.86.0.3"), first);
  EXPECT_EQ(r.FindConn(A("100.86.0.2")), first);
  r.RegisterSrcIP(A("100.86.0.2"), second);
  EXPECT_EQ(r.FindConn(A("100.86.0.2")), second);
  EXPECT_EQ(r.FindConn(A("100.86.0.3")), first);
  r.CleanupConn(first.get());
  EXPECT_EQ(r.FindConn(A("100.86.0.3")), nullptr);
  EXPECT_EQ(r.FindConn(A("100.86.0.2")), second);
}

}  // namespace
}  // namespace brindlow::vnet
