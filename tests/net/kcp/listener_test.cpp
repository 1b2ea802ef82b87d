// The KCP listener: sessions sorted by source, opened only by a conversation's start,
// and bounded so that one host flooding from many ports cannot keep others out.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/time.h"
#include "net/kcp/fec.h"
#include "net/kcp/listener.h"
#include "net/kcp/segment.h"
#include "net/kcp/socket_session.h"
#include "support/co_assert.h"
#include "support/run.h"

namespace brindlow::net::kcp {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Port 0 leaves the choice of port to the system. A test therefore binds first and reads the real
// number from listener->Port() before it builds a destination address.
udp::Endpoint Loopback(const char* ip = "127.0.0.1", unsigned short port = 0) {
  return {asio::ip::make_address(ip), port};
}

// Failure is thrown, because gtest's ASSERT macros return without a value and so cannot be used in
// a function that returns a socket.
udp::UdpSocket Bound(NetExecutor ex, const char* ip) {
  auto s = udp::UdpSocket::Open(ex, Loopback(ip), 1 << 20);
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

// The first datagram a client sends: FEC header, then the PUSH segment sn 0.
std::vector<unsigned char> Opening(std::uint32_t conv, std::uint32_t sn = 0) {
  // Room for both headers and one payload byte; that byte is the length 1 at the end of the
  // segment header below.
  std::vector<unsigned char> d(kFecDataHeader + kSegmentHeader + 1, 'x');
  // A new encoder on each call makes each datagram the first of its FEC stream, whatever sn is
  // asked for.
  FecEncoder enc(10, 3, 1350);
  EncodeSegmentHeader({conv, kPush, 0, 128, 0, sn, 0, 1}, d.data() + kFecDataHeader);
  // The pointer is to the start of the buffer, where the FEC header goes, but the size counts only
  // what follows that header.
  enc.Encode(d.data(), kSegmentHeader + 1);
  return d;
}

// `io` must stay declared before `ex`, which is initialised from it.
struct ListenerTest : ::testing::Test {
  asio::io_context io;
  NetExecutor ex = io.get_executor();
};

TEST_F(ListenerTest, DialledSessionsAreAcceptedAndCarryBothWays) {
  auto l = Listener::Listen(ex, Loopback());
  ASSERT_TRUE(l) << l.error().text();
  auto listener = *l;
  brindlow::test::RunAsync(io, [&]() -> Awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto c = DialKcpEndpoint(ex, Loopback("127.0.0.1", listener->Port()));
      CO_ASSERT_TRUE(c.ok());
      ConnPtr client = std::move(*c);
      const std::string hello = "hello " + std::to_string(i);
      // The client writes before Accept is awaited. A session is opened by the first data of a
      // conversation, so in this one coroutine the reverse order would wait for a datagram not yet
      // sent.
      co_await asio::async_write(*client, asio::buffer(hello), asio::use_awaitable);
      auto accepted = co_await listener->Accept();
      CO_ASSERT_TRUE(accepted.ok());
      ConnPtr server = std::move(*accepted);
      std::string got(hello.size(), '\0');
      co_await asio::async_read(*server, asio::buffer(got), asio::use_awaitable);
      EXPECT_EQ(got, hello);
      // The temporary string lives until the whole co_await expression ends, so the buffer stays
      // valid for the entire write.
      co_await asio::async_write(*server, asio::buffer(std::string("back")), asio::use_awaitable);
      std::string back(4, '\0');
      co_await asio::async_read(*client, asio::buffer(back), asio::use_awaitable);
      EXPECT_EQ(back, "back");
      EXPECT_EQ(server->RemoteAddr().address, client->LocalAddr().address);
      // One in each round, not 1, 2, 3, because the round before closed its server session. The
      // count after Close is checked with no co_await between, so the session must be forgotten
      // within the call itself.
      EXPECT_EQ(listener->SessionCount(), 1u);
      server->Close();
      EXPECT_EQ(listener->SessionCount(), 0u) << "a closed session is forgotten";
    }
  });
  listener->Close();
}

TEST_F(ListenerTest, OnlyAConversationsStartOpensASession) {
  auto l = Listener::Listen(ex, Loopback());
  ASSERT_TRUE(l);
  auto listener = *l;
  auto sock = Bound(ex, "127.0.0.1");
  const auto to = Loopback("127.0.0.1", listener->Port());
  struct Case {
    const char* name;
    std::vector<unsigned char> datagram;
  };
  // Same conversation and sn 0 as a valid opening, so the absence of the FEC header is what gets
  // it refused.
  std::vector<unsigned char> no_fec(kSegmentHeader + 1);
  EncodeSegmentHeader({5, kPush, 0, 128, 0, 0, 0, 1}, no_fec.data());
  const Case refused[] = {
      {"later segment of a conversation", Opening(5, 9)},
      {"no FEC header", no_fec},
      {"garbage", std::vector<unsigned char>(100, 0xAB)},
      {"empty", {}},
  };
  for (const auto& c : refused) {
    const udp::OutDatagram d{asio::buffer(c.datagram), &to};
    sock.SendBatch(std::span(&d, 1));
  }
  // Conversation 5 again, the one refused above with sn 9: a refused datagram must leave nothing
  // behind that blocks the real start.
  auto opening = Opening(5);
  const udp::OutDatagram d{asio::buffer(opening), &to};
  sock.SendBatch(std::span(&d, 1));
  // Waits at most 50 * 10ms = 500ms and stops as soon as the session exists. The refused datagrams
  // were sent earlier from the same socket, so by then they have been counted too, and the empty
  // one makes the fourth.
  for (int i = 0; i < 50 && listener->SessionCount() == 0; ++i) io.run_for(10ms);
  EXPECT_EQ(listener->SessionCount(), 1u);
  EXPECT_EQ(listener->DroppedDatagrams(), std::size(refused));
  listener->Close();
  io.run_for(10ms);
}

TEST_F(ListenerTest, AFloodFromOneHostCannotKeepAnotherOut) {
  ListenerOptions o;
  // The 40 flooding ports could take all 16 places. The limit of 4 per address leaves 12 for
  // others, and the backlog of 16 is large enough not to be what stops the flood.
  o.max_sessions = 16;
  o.max_sessions_per_ip = 4;
  o.accept_backlog = 16;
  auto l = Listener::Listen(ex, Loopback("0.0.0.0"), o);
  ASSERT_TRUE(l);
  auto listener = *l;
  // 40 ports of one host each open a conversation, over and over.
  std::vector<udp::UdpSocket> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(Bound(ex, "127.0.0.1"));
  const auto to = Loopback("127.0.0.1", listener->Port());
  for (int round = 0; round < 5; ++round) {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      // The conversation number depends on the port alone (1000 to 1039), so rounds two to five
      // repeat the same openings: 200 datagrams in all, from 40 sources.
      auto opening = Opening(1000 + static_cast<std::uint32_t>(i));
      const udp::OutDatagram d{asio::buffer(opening), &to};
      flood[i].SendBatch(std::span(&d, 1));
    }
    // Runs the listener between rounds, so later openings meet the sessions that earlier ones
    // left.
    io.run_for(5ms);
  }
  EXPECT_EQ(listener->SessionCount(), 4u) << "one host holds its share and no more";

  brindlow::test::RunAsync(io, [&]() -> Awaitable<void> {
    auto c = DialKcpEndpoint(ex, Loopback("127.0.0.1", listener->Port()), "127.0.0.2");
    CO_ASSERT_TRUE(c.ok());
    ConnPtr client = std::move(*c);
    co_await asio::async_write(*client, asio::buffer(std::string("let me in")), asio::use_awaitable);
    // The flood's sessions wait in the backlog first; ours is among the accepted.
    for (int i = 0; i < 5; ++i) {
      // At most four flood sessions stand ahead of ours, so the fifth Accept has to return it.
      // Running out of turns is the failure reported after the loop.
      auto accepted = co_await listener->Accept();
      CO_ASSERT_TRUE(accepted.ok());
      if ((*accepted)->RemoteAddr().address != client->LocalAddr().address) continue;
      std::string got(9, '\0');
      co_await asio::async_read(**accepted, asio::buffer(got), asio::use_awaitable);
      EXPECT_EQ(got, "let me in");
      co_return;
    }
    ADD_FAILURE() << "the other host's session was not accepted";
  });
  listener->Close();
}

// One timer per session, armed only while something waits to be sent or acknowledged:
// once a transfer is acknowledged, an idle pair of sessions is never woken.
TEST_F(ListenerTest, IdleSessionsTakeNoTimerWakeups) {
  auto a_sock = Bound(ex, "127.0.0.1"), b_sock = Bound(ex, "127.0.0.1");
  // The addresses are read before the sockets are moved into the sessions, since each side needs
  // the other's endpoint.
  const auto a_ep = a_sock.LocalEndpoint(), b_ep = b_sock.LocalEndpoint();
  std::shared_ptr<Session> a_session, b_session;
  auto a = NewSessionOverSocket(std::move(a_sock), b_ep, true, SocketSessionOptions(), &a_session);
  auto b = NewSessionOverSocket(std::move(b_sock), a_ep, true, SocketSessionOptions(), &b_session);
  ASSERT_TRUE(a && b);
  brindlow::test::RunAsync(io, [&]() -> Awaitable<void> {
    const std::string data(100000, 'd');
    std::string got(data.size(), '\0');
    // Write and read run side by side, because the sender may have to wait for the receiver before
    // all 100000 bytes are taken. If either side fails, && cancels the other.
    co_await (asio::async_write(**a, asio::buffer(data), asio::use_awaitable) &&
              asio::async_read(**b, asio::buffer(got), asio::use_awaitable));
    EXPECT_TRUE(got == data);
    co_await Sleep(300ms);  // the last acknowledgements settle
    const auto a_before = a_session->Stats().wakeups, b_before = b_session->Stats().wakeups;
    // Without this check a counter stuck at zero would satisfy the equalities below.
    EXPECT_GT(a_before, 0u) << "the transfer itself ran on the timer";
    // 500ms over 25 intervals is 20ms each; a timer still running at that pace would raise the
    // counts well past equality.
    co_await Sleep(500ms);  // 25 flush intervals
    EXPECT_EQ(a_session->Stats().wakeups, a_before) << "an idle session was woken";
    EXPECT_EQ(b_session->Stats().wakeups, b_before) << "an idle session was woken";
  });
}

// KCP has no end marker; a dialled session learns that the server is gone when the
// server's host answers a datagram with "port unreachable", as TCP learns of a reset.
TEST_F(ListenerTest, ADialledSessionEndsWhenNobodyListensAnyMore) {
  auto l = Listener::Listen(ex, Loopback());
  ASSERT_TRUE(l);
  auto listener = *l;
  brindlow::test::RunAsync(io, [&]() -> Awaitable<void> {
    auto c = DialKcpEndpoint(ex, Loopback("127.0.0.1", listener->Port()));
    CO_ASSERT_TRUE(c.ok());
    ConnPtr client = std::move(*c);
    co_await asio::async_write(*client, asio::buffer(std::string("hi")), asio::use_awaitable);
    auto accepted = co_await listener->Accept();
    CO_ASSERT_TRUE(accepted.ok());
    listener->Close();  // the port is closed now
    // Bounds the test: if no refusal came back, the read would end at the deadline with another
    // error instead of hanging.
    client->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto write_more = [&]() -> Awaitable<void> {
      co_await asio::async_write(*client, asio::buffer(std::string("anyone?")), asio::use_awaitable);
    };
    // This datagram goes to the closed port and provokes the refusal. The write may still succeed,
    // as the answer arrives later and shows up in the read.
    co_await write_more();
    char buf[16];
    auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kUseTuple);
    EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
  });
}

}  // namespace
}  // namespace brindlow::net::kcp
