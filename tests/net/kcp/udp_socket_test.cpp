// The datagram socket under KCP: batches in and out, oversized datagrams dropped, and
// connected mode sending to the peer whatever destination a datagram names.
#include <gtest/gtest.h>

#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "net/udp/udp_socket.h"

namespace brindlow::net::udp {
namespace {

using namespace std::chrono_literals;

UdpSocket Open(asio::io_context& io) {
  auto s = UdpSocket::Open(io.get_executor(), Endpoint(asio::ip::address_v4::loopback(), 0), 1 << 20);
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

// Waits (bounded) until `n` datagrams arrived or nothing more comes.
std::vector<std::pair<std::string, Endpoint>> Receive(asio::io_context& io, UdpSocket& s, std::size_t n) {
  std::vector<std::pair<std::string, Endpoint>> got;
  std::array<RecvSlot, 8> slots;
  // Polls up to 100 times with 5ms between, half a second at most. An empty socket is no error
  // here: ReceiveBatch then reports zero datagrams.
  for (int i = 0; i < 100 && got.size() < n; ++i) {
    auto [ec, k] = s.ReceiveBatch(slots);
    EXPECT_FALSE(ec) << ec.message();
    for (std::size_t j = 0; j < k; ++j) {
      auto b = slots[j].bytes();
      // Copied out, because the next batch reuses the slots.
      got.emplace_back(std::string(b.begin(), b.end()), slots[j].from);
    }
    if (got.size() < n) io.run_for(5ms);
  }
  return got;
}

TEST(UdpSocket, BatchesArriveInOrderAndOversizedDatagramsAreDropped) {
  asio::io_context io;
  auto a = Open(io), b = Open(io);
  const Endpoint to = b.LocalEndpoint();
  // `big` is one byte over the limit and `edge` exactly on it, so the test fixes the boundary from
  // both sides.
  const std::string one = "one", big(kMaxDatagram + 1, 'B'), three = "three", edge(kMaxDatagram, 'E');
  const std::array<OutDatagram, 4> out = {OutDatagram{asio::buffer(one), &to}, OutDatagram{asio::buffer(big), &to},
                                          OutDatagram{asio::buffer(three), &to}, OutDatagram{asio::buffer(edge), &to}};
  // All four count as sent, the oversized one included, so a caller does not see it as left over
  // to send again.
  EXPECT_EQ(a.SendBatch(out), 4u);
  auto got = Receive(io, b, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, one);
  EXPECT_EQ(got[1].first, three) << "the oversized datagram was not dropped";
  EXPECT_EQ(got[2].first, edge);
  for (const auto& g : got) EXPECT_EQ(g.second, a.LocalEndpoint());
  // Reads once more after the expected three, to show that no part of the oversized datagram
  // arrived late.
  std::array<RecvSlot, 2> slots;
  EXPECT_EQ(b.ReceiveBatch(slots).second, 0u) << "nothing more waits";
}

TEST(UdpSocket, ConnectedModeSendsToThePeerWhateverTheDestination) {
  asio::io_context io;
  auto a = Open(io), b = Open(io), c = Open(io);
  // Connect returns an error code, so false means success.
  ASSERT_FALSE(a.Connect(b.LocalEndpoint()));
  const Endpoint elsewhere = c.LocalEndpoint();
  const std::string word = "to b";
  const OutDatagram d{asio::buffer(word), &elsewhere};
  EXPECT_EQ(a.SendBatch(std::span(&d, 1)), 1u);
  auto got = Receive(io, b, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, word);
  // Nothing should come, so this waits out the full half second.
  EXPECT_TRUE(Receive(io, c, 1).empty());
  // The peer gone: the connected socket hears that nobody listens there.
  b.Close();
  // The refusal reaches the socket as an error after the send has returned, so it is polled for
  // with receives.
  a.SendBatch(std::span(&d, 1));
  std::array<RecvSlot, 2> slots;
  ErrorCode ec;
  for (int i = 0; i < 100 && !ec; ++i) {
    ec = a.ReceiveBatch(slots).first;
    if (!ec) io.run_for(5ms);
  }
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
}

}  // namespace
}  // namespace brindlow::net::udp
