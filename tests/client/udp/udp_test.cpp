// The UDP tunnel's proxy side over real loopback sockets: the forwarder's socket per
// user, idle sockets, PROXY headers; and a udp proxy reading packets from a work stream.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client/proxy/proxy.h"
#include "client/proxy/udp_proxy.h"
#include "client/udp/forwarder.h"
#include "client/udp/tunnel_reader.h"
#include "msg/frame.h"
#include "msg/io.h"
#include "msg/msg.h"
#include "msg/msg_json.h"
#include "net/pipe.h"
#include "support/run.h"

namespace brindlow::udp {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// A local service on loopback that records what it receives and answers each
// datagram with "re:" + the datagram.
struct EchoService {
  // Port 0 lets the system pick a free port; tests read it back from local_endpoint.
  explicit EchoService(asio::io_context& io) : sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  // Runs until a receive fails, which is how closing the socket ends it. got and senders grow
  // together, so the same index in both means the same datagram.
  Awaitable<void> Serve() {
    char buf[2048];
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kUseTuple);
      if (ec) co_return;
      got.emplace_back(buf, n);
      senders.push_back(from);
      // A named string, because the send only refers to its bytes and they must live until it
      // completes.
      const std::string reply = "re:" + std::string(buf, n);
      co_await sock.async_send_to(asio::buffer(reply), from, kUseTuple);
    }
  }
  udp::socket sock;
  std::vector<std::string> got;
  std::vector<udp::endpoint> senders;
};

msg::UDPPacket Packet(const std::string& payload, const std::string& ip, int port) {
  msg::UDPPacket p;
  p.Content.data = payload;
  p.RemoteAddr = msg::UDPAddr{ip, port, ""};
  return p;
}

class ForwarderTest : public ::testing::Test {
 protected:
  // Each task must have ended before the members it uses are destroyed. Serve is not handed the
  // task context, so closing the socket is what ends its pending receive. The loop then runs until
  // Wait returns, which lets the stopped tasks unwind.
  void TearDown() override {
    read->Close();
    tasks.StopAll();
    echo.sock.close();
    test::RunAsync(io, [this]() -> Awaitable<void> { co_await tasks.Wait(); });
  }
  // Connects the forwarder to the echo service: packets put on read go to the local socket, and
  // replies come back on send. ppv selects the PROXY header version, with an empty string as the
  // default, and idle is the time after which an unused user socket is closed.
  void Start(std::string ppv = "", Duration idle = 30s) {
    ForwarderOptions o;
    o.local = echo.sock.local_endpoint();
    o.proxy_protocol_version = std::move(ppv);
    o.idle = idle;
    Forwarder(tasks, o, read, send);
    tasks.Spawn("echo", [this](ContextPtr) { return echo.Serve(); });
  }
  // Waits (running the loop) for `n` replies on the send queue.
  std::vector<msg::UDPPacket> Replies(std::size_t n) {
    // Can return fewer than n after 5 s of real time, or more when several are queued at once, so
    // callers check the size. Messages other than UDP packets are skipped.
    std::vector<msg::UDPPacket> out;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      // Needed before each run_for, since a context that ran out of work stays stopped until it is
      // restarted.
      io.restart();
      io.run_for(5ms);
      while (auto m = send->TryReceive()) {
        if (auto* p = std::get_if<msg::UDPPacket>(&*m)) out.push_back(*p);
      }
    }
    return out;
  }

  asio::io_context io;
  ContextPtr ctx = WithCancel(Background());
  // Declared before echo and the queues, so it is destroyed after them; TearDown has already
  // waited for its tasks by then.
  TaskGroup tasks{io.get_executor(), ctx};
  EchoService echo{io};
  std::shared_ptr<PacketChannel> read = std::make_shared<PacketChannel>(kQueueSize);
  std::shared_ptr<MessageChannel> send = std::make_shared<MessageChannel>(kQueueSize);
};

TEST_F(ForwarderTest, EachUserHasItsOwnSocketAndRepliesCarryItsAddress) {
  Start();
  ASSERT_TRUE(read->TrySend(Packet("from-a", "10.0.0.1", 1111)));
  ASSERT_TRUE(read->TrySend(Packet("from-b", "10.0.0.2", 2222)));
  ASSERT_TRUE(read->TrySend(Packet("again-a", "10.0.0.1", 1111)));
  auto replies = Replies(3);
  ASSERT_EQ(replies.size(), 3u);
  // Keyed by payload, so the check does not depend on the order in which replies arrive.
  std::map<std::string, std::string> to;
  for (const auto& r : replies) to[r.Content.data] = UDPAddrText(*r.RemoteAddr);
  EXPECT_EQ(to["re:from-a"], "10.0.0.1:1111");
  EXPECT_EQ(to["re:from-b"], "10.0.0.2:2222");
  EXPECT_EQ(to["re:again-a"], "10.0.0.1:1111");
  // Entries are in order of arrival at the echo service: user a, user b, then user a again.
  ASSERT_EQ(echo.senders.size(), 3u);
  EXPECT_NE(echo.senders[0], echo.senders[1]) << "two users shared one local socket";
  EXPECT_EQ(echo.senders[0], echo.senders[2]) << "one user got a second socket";
}

TEST_F(ForwarderTest, AnIdleSocketIsClosedAndTheUsersNextDatagramGetsANewOne) {
  Start("", 300ms);
  ASSERT_TRUE(read->TrySend(Packet("one", "10.0.0.1", 1)));
  ASSERT_EQ(Replies(1).size(), 1u);
  // Twice the 300 ms idle limit in real time. The loop has to keep running meanwhile, or the
  // forwarder could not act on the expired socket.
  const auto until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(10ms);
  }
  ASSERT_TRUE(read->TrySend(Packet("two", "10.0.0.1", 1)));
  ASSERT_EQ(Replies(1).size(), 1u);
  ASSERT_EQ(echo.senders.size(), 2u);
  // The echo service sees each forwarder socket as a separate source port, so a changed port shows
  // that a new socket was opened.
  EXPECT_NE(echo.senders[0].port(), echo.senders[1].port()) << "the idle socket was kept";
}

TEST_F(ForwarderTest, ProxyHeadersGoInFrontOfEveryDatagram) {
  Start("v2");
  ASSERT_TRUE(read->TrySend(Packet("x", "10.0.0.1", 1234)));
  ASSERT_EQ(Replies(1).size(), 1u);
  ASSERT_EQ(echo.got.size(), 1u);
  // The length is passed explicitly because the signature contains a zero byte, at which a plain C
  // string would end.
  const std::string sig("\r\n\r\n\0\r\nQUIT\n", 12);
  const auto& d = echo.got[0];
  // An IPv4 header takes 28 bytes: 16 fixed ones, then two 4-byte addresses and two 2-byte ports.
  // Anything longer has room for the payload.
  ASSERT_GT(d.size(), 28u);
  EXPECT_EQ(d.substr(0, 12), sig);
  EXPECT_EQ(static_cast<unsigned char>(d[13]), 0x12) << "not IPv4 over UDP";
  // The source address follows the 16 fixed bytes, so bytes 16 to 19 must be 10, 0, 0 and 1.
  EXPECT_EQ(d.substr(16, 4), std::string("\x0a\x00\x00\x01", 4)) << "source is not the user";
  EXPECT_EQ(d.back(), 'x');
}

TEST_F(ForwarderTest, VersionOneHasNoUdpFormAndSendsTheUnknownLine) {
  Start("v1");
  ASSERT_TRUE(read->TrySend(Packet("x", "10.0.0.1", 1234)));
  ASSERT_EQ(Replies(1).size(), 1u);
  // The payload follows the line directly within the same datagram, and the user's address is not
  // in it.
  EXPECT_EQ(echo.got, std::vector<std::string>{"PROXY UNKNOWN\r\nx"});
}

TEST(UDPPacketCodec, AnEmptyDatagramTravelsWithoutContent) {
  // An IPv6 address is used so that the text form with brackets is covered as well.
  auto p = NewUDPPacket({}, Endpoint(asio::ip::make_address("::1"), 53));
  const auto body = msg::MarshalBody(msg::Message{p});
  // The content key is left out altogether rather than sent as an empty string.
  EXPECT_EQ(body.find("\"c\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"IP\":\"::1\""), std::string::npos) << body;
  // Set to a UDPPacket beforehand, because UnmarshalBody gets only the body and this message, with
  // no separate kind to choose a type by.
  msg::Message back = msg::UDPPacket{};
  ASSERT_FALSE(msg::UnmarshalBody(body, back));
  EXPECT_TRUE(std::get<msg::UDPPacket>(back).Content.data.empty());
  EXPECT_EQ(UDPAddrText(*std::get<msg::UDPPacket>(back).RemoteAddr), "[::1]:53");
}

// Builds the wire form of one message. The header carries the body's size, so even a frame with a
// broken body can be skipped as a whole and the next one found.
std::string Frame(char kind, const std::string& body) {
  const auto h = msg::EncodeHeader(kind, body.size());
  return std::string(h.begin(), h.end()) + body;
}

TEST(ReadTunnelMsg, APacketThatCannotBeDecodedCostsThatDatagramOnly) {
  asio::io_context io;
  auto [writer, reader] = net::Pipe(io.get_executor());
  const std::string good = R"({"c":"aGk=","r":{"IP":"10.0.0.1","Port":7,"Zone":""}})";
  // Five frames in order: content that is not base64, an address that is not an object, a valid
  // Ping, a valid packet and a Ping whose body is not JSON.
  const std::string stream = Frame(msg::kTypeUDPPacket, R"({"c":"not base64!","r":{"IP":"10.0.0.1","Port":7,"Zone":""}})") +
                             Frame(msg::kTypeUDPPacket, R"({"c":"aGk=","r":"not a record"})") +
                             Frame(msg::kTypePing, "{}") + Frame(msg::kTypeUDPPacket, good) +
                             Frame(msg::kTypePing, "not json");
  test::RunAsync(io, [&]() -> Awaitable<void> {
    // Nothing reads until this write has completed, so the pipe has to buffer the whole stream.
    co_await asio::async_write(*writer, asio::buffer(stream), asio::use_awaitable);
    writer->Close();
    std::vector<std::string> seen;
    for (;;) {
      auto r = co_await ReadTunnelMsg(*reader);
      if (!r.ok()) {
        seen.push_back("error");
        break;
      }
      // A successful result with no message in it stands for a dropped datagram; the stream is
      // still in step, so reading goes on.
      if (!r->has_value()) {
        seen.push_back("dropped");
        continue;
      }
      if (auto* p = std::get_if<msg::UDPPacket>(&**r)) {
        seen.push_back("packet " + p->Content.data);
      } else {
        // Other messages are noted by their kind character, so the valid Ping appears as "h".
        seen.push_back(std::string(1, msg::KindOf(**r)));
      }
    }
    // The broken Ping is an error of the stream: only datagrams are dropped.
    EXPECT_EQ(seen, (std::vector<std::string>{"dropped", "dropped", "h", "packet hi", "error"}));
  });
}

// A udp proxy fed work connections over in-memory pipes; the test holds the server's ends.
TEST(UDPProxyWorkConns, ANewWorkConnectionReplacesTheOldOne) {
  // Comes before NewProxy, which is asked for a proxy of type "udp" below.
  proxy::RegisterUDPProxies();
  asio::io_context io;
  auto ctx = WithCancel(Background());
  EchoService echo(io);
  auto cfg = std::make_shared<config::v1::UDPProxyConfig>();
  cfg->Name = "dns";
  cfg->Type = "udp";
  cfg->LocalIP = "127.0.0.1";
  cfg->LocalPort = echo.sock.local_endpoint().port();
  auto pxy = proxy::NewProxy(ctx, cfg, std::make_shared<config::v1::ClientCommonConfig>(), nullptr);
  ASSERT_TRUE(pxy);
  ASSERT_FALSE(pxy->Run());
  TaskGroup tasks(io.get_executor(), ctx);
  tasks.Spawn("echo", [&](ContextPtr) { return echo.Serve(); });
  auto [client1, server1] = net::Pipe(io.get_executor());
  auto [client2, server2] = net::Pipe(io.get_executor());
  // Hands the proxy a work connection from a task of its own. ConnPtr can only be moved, so a
  // shared holder carries it and keeps the lambda copyable. The call only spawns; the proxy's work
  // proceeds once RunAsync drives the loop.
  auto give = [&](net::ConnPtr c) {
    auto held = std::make_shared<net::ConnPtr>(std::move(c));
    tasks.Spawn("work conn", [&pxy, held](ContextPtr) { return pxy->InWorkConn(std::move(*held), {}); });
  };
  // One datagram over a work connection and its reply back.
  auto round_trip = [](net::Conn& server, std::string payload) -> Awaitable<std::string> {
    const msg::Message out{Packet(payload, "10.0.0.1", 5)};
    co_await msg::WriteMsg(server, out);
    for (;;) {
      auto m = co_await msg::ReadMsg(server);
      if (!m) co_return "error: " + m.error().text();
      if (auto* p = std::get_if<msg::UDPPacket>(&*m)) co_return p->Content.data;
    }
  };
  give(std::move(client1));
  // Named awaitables: GCC 12 destroys temporaries inside a co_await operand twice.
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto trip = round_trip(*server1, std::string("first"));
    const std::string reply = co_await std::move(trip);
    EXPECT_EQ(reply, "re:first");
  });
  // Given while the first connection is still open and has just carried traffic, so the proxy
  // itself has to replace it.
  give(std::move(client2));
  test::RunAsync(io, [&]() -> Awaitable<void> {
    // The first work connection is closed by the second one's arrival.
    auto ended = co_await msg::ReadMsg(*server1);
    EXPECT_FALSE(ended.ok()) << "the old work connection still carries messages";
    // The same proxy must serve the new connection in full, so a complete round trip is made
    // rather than only a check that it is open.
    auto trip = round_trip(*server2, std::string("second"));
    const std::string reply = co_await std::move(trip);
    EXPECT_EQ(reply, "re:second");
  });
  // The tasks refer to pxy and echo, which are locals here. Both are closed first so that pending
  // reads end, and the loop then runs until every task is done, before the locals are destroyed.
  pxy->Close();
  echo.sock.close();
  tasks.StopAll();
  test::RunAsync(io, [&]() -> Awaitable<void> { co_await tasks.Wait(); });
}

}  // namespace
}  // namespace brindlow::udp
