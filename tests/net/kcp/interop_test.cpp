// Our KCP against a peer we did not write (kcp-go, FEC 10+3, no encryption, stream
// mode), raw and with yamux on top, byte-exact both ways, directly and through a relay
// that drops 5 % of the datagrams each way.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <regex>
#include <thread>

#include "loss_relay.h"
#include "net/kcp/listener.h"
#include "net/kcp/socket_session.h"
#include "net/yamux/session.h"
#include "support/child_process.h"
#include "support/run.h"

namespace brindlow::net::kcp {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::LossRelay;

// The byte sequence the Go peer sends and expects (see tests/peers/kcp/main.go).
class Sequence {
 public:
  // Position and state carry over between calls, so the stream does not depend on how it is cut:
  // filling 3 and then 5 bytes gives the same as filling 8.
  void Fill(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++pos_) {
      // Eight bytes are taken from each state, lowest first. The state also advances before the
      // very first byte, so the starting value itself is not sent.
      if (pos_ % 8 == 0) {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
      }
      p[i] = static_cast<unsigned char>(x_ >> (8 * (pos_ % 8)));
    }
  }

 private:
  // Both ends must start from the same value, and it must not be zero: shifts and exclusive-ors
  // would keep a zero state at zero for ever.
  std::uint64_t x_ = 0x9E3779B97F4A7C15ull;
  std::uint64_t pos_ = 0;
};

Awaitable<void> SendSequence(Conn& c, std::uint64_t n) {
  Sequence seq;
  std::vector<unsigned char> buf(32 * 1024);
  while (n > 0) {
    // The last piece may be shorter than the buffer; the minimum is taken in 64 bits so that a
    // large n is not cut first.
    const std::size_t k = std::min<std::uint64_t>(n, buf.size());
    seq.Fill(buf.data(), k);
    auto [ec, done] = co_await asio::async_write(c, asio::buffer(buf.data(), k), kUseTuple);
    if (ec) throw std::runtime_error("send: " + ec.message());
    n -= k;
  }
}

// Returns the offset of the first wrong byte, or n when all were right.
Awaitable<std::uint64_t> CheckSequence(Conn& c, std::uint64_t n) {
  Sequence seq;
  std::vector<unsigned char> got(32 * 1024), want(32 * 1024);
  std::uint64_t at = 0;
  while (at < n) {
    const std::size_t k = std::min<std::uint64_t>(n - at, got.size());
    auto [ec, done] = co_await asio::async_read(c, asio::buffer(got.data(), k), kUseTuple);
    if (ec) throw std::runtime_error("receive at " + std::to_string(at) + ": " + ec.message());
    seq.Fill(want.data(), k);
    // The offset is absolute: at 32768 with i = 5 gives 32773. A wrong byte is a return value, not
    // an exception, so callers have to compare the result with n.
    for (std::size_t i = 0; i < k; ++i)
      if (got[i] != want[i]) co_return at + i;
    at += k;
  }
  co_return n;
}

Awaitable<std::uint64_t> Exchange(Conn& c, std::uint64_t n) {
  unsigned char head[8];
  // The peer learns the length from eight bytes, highest first. For 4 MiB, 0x400000, head[5] is
  // 0x40 and the rest are zero.
  for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
  co_await asio::async_write(c, asio::buffer(head), asio::use_awaitable);
  // Each side's failure is reported, not only that both failed.
  std::string failures;
  // The && operator cancels the other operation when one throws. Catching here turns a failure
  // into text, so the other direction runs on to its own end or error. guard and check are named
  // locals because their coroutines use the captures for as long as the co_await lasts.
  auto guard = [&](Awaitable<void> op) -> Awaitable<void> {
    try {
      co_await std::move(op);
    } catch (const std::exception& e) {
      failures += std::string(e.what()) + "; ";
    }
  };
  std::uint64_t checked = 0;
  // guard takes an operation without a result, so the offset is passed out through checked.
  auto check = [&]() -> Awaitable<void> { checked = co_await CheckSequence(c, n); };
  co_await (guard(SendSequence(c, n)) && guard(check()));
  if (!failures.empty()) throw std::runtime_error(failures);
  co_return checked;
}

struct PeerReport {
  std::string exchange;
  std::uint64_t recovered = 0, errors = 0;
};

// The peer prints the exchange line first and the FEC line second, and they must be read in that
// order. An unexpected FEC line fails the test but leaves the counters at zero, so the exchange
// line can still be judged.
PeerReport ReadReport(brindlow::test::ChildProcess& peer) {
  PeerReport r;
  r.exchange = peer.ReadLine();
  std::smatch m;
  const std::string fec = peer.ReadLine();
  if (std::regex_match(fec, m, std::regex(R"(fec recovered=(\d+) errors=(\d+) parity=\d+)"))) {
    r.recovered = std::stoull(m[1]);
    r.errors = std::stoull(m[2]);
  } else {
    ADD_FAILURE() << "peer said: " << fec;
  }
  return r;
}

udp::Endpoint ParseListening(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(listening ([\d.]+):(\d+))")))
    throw std::runtime_error("peer said: " + line);
  return {asio::ip::make_address(m[1].str()), static_cast<unsigned short>(std::stoi(m[2]))};
}

struct Case {
  const char* name;
  bool mux;
  double drop;
  std::uint64_t bytes;
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KcpInterop : public ::testing::TestWithParam<Case> {};

TEST_P(KcpInterop, DialledSessionExchangesBytesExactlyWithTheGoServer) {
  const Case c = GetParam();
  // Go's flags come before the arguments.
  std::vector<std::string> argv = {KCP_PEER, c.mux ? "-mux" : "-mux=false", "server"};
  brindlow::test::ChildProcess peer(argv);
  const udp::Endpoint server = ParseListening(peer.ReadLine());

  asio::io_context io;
  auto ex = io.get_executor();
  auto socket = udp::UdpSocket::Open(ex, udp::Endpoint(asio::ip::address_v4::loopback(), 0), kKcpSocketBuffer);
  ASSERT_TRUE(socket) << socket.error().text();
  std::unique_ptr<LossRelay> relay;
  udp::Endpoint target = server;
  if (c.drop > 0) {
    // The relay needs the socket's local address, so it is made before the socket is moved into
    // the session.
    relay = std::make_unique<LossRelay>(ex, socket->LocalEndpoint(), server, c.drop, 11);
    target = relay->front();
  }
  std::shared_ptr<Session> session;
  // The extra session pointer is kept for the statistics read at the end, when conn may have been
  // moved into yamux.
  auto conn = NewSessionOverSocket(std::move(*socket), target, true, ClientSessionOptions(0x5eed1234), &session);
  ASSERT_TRUE(conn) << conn.error().text();

  std::uint64_t checked = 0;
  // Declared outside the coroutine so that the mux, and the connection it owns, live on while the
  // peer is still reading.
  std::unique_ptr<yamux::Session> mux;
  brindlow::test::RunAsync(
      io,
      [&]() -> Awaitable<void> {
        if (!c.mux) {
          checked = co_await Exchange(**conn, c.bytes);
          co_return;
        }
        yamux::Config cfg;
        cfg.enable_keepalive = false;
        mux = yamux::Session::Client(std::move(*conn), cfg);
        auto stream = co_await mux->OpenStream();
        if (!stream) throw std::runtime_error(stream.error().text());
        checked = co_await Exchange(**stream, c.bytes);
        (*stream)->Close();
      },
      std::chrono::seconds(240));
  EXPECT_EQ(checked, c.bytes) << "first differing byte received from the peer";
  // Our last bytes may still be on their way: the session keeps running while the
  // peer finishes and reports.
  io.restart();
  auto work = asio::make_work_guard(io);
  // The network runs on its own thread while this one waits for the peer's report; the work guard
  // keeps run_for from returning early when nothing is pending.
  std::thread net([&] { io.run_for(std::chrono::seconds(60)); });
  const PeerReport r = ReadReport(peer);
  work.reset();
  io.stop();
  // The join comes before Stats, so the session is no longer being run by another thread when its
  // counters are read.
  net.join();
  EXPECT_EQ(r.exchange, "exchange ok n=" + std::to_string(c.bytes)) << "what the peer received";
  EXPECT_EQ(r.errors, 0u) << "the peer could not use our parity";
  const SessionStats ours = session->Stats();
  EXPECT_EQ(ours.fec_errors, 0u);
  // Without loss no recovery is required, so a count of zero is accepted there.
  if (c.drop > 0) {
    EXPECT_GT(r.recovered, 0u) << "the peer rebuilt nothing from our parity";
    EXPECT_GT(ours.fec_recovered, 0u) << "we rebuilt nothing from the peer's parity";
  }
  // Whichever of the two owns the connection lets go of it here: the mux, or conn, which is
  // overwritten with an error. The poll then runs handlers that are ready while io and the relay
  // still exist.
  mux.reset();
  conn = Error::New("done");
  io.restart();
  io.poll();
}

// The other way round: the Go client dials our listener (the server's side).
TEST_P(KcpInterop, GoClientExchangesBytesExactlyWithOurListener) {
  const Case c = GetParam();
  asio::io_context io;
  auto ex = io.get_executor();
  auto l = Listener::Listen(ex, udp::Endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(l) << l.error().text();
  auto listener = *l;
  std::unique_ptr<brindlow::test::ChildProcess> peer;
  std::unique_ptr<LossRelay> relay;
  std::string target = "127.0.0.1:" + std::to_string(listener->Port());
  if (c.drop > 0) {
    // The relay forwards to our listener; the Go client's port is learnt from the
    // relay's first datagram, so the near side here is a placeholder filled in below.
    relay = std::make_unique<LossRelay>(ex, udp::Endpoint(), udp::Endpoint(asio::ip::address_v4::loopback(),
                                                                            listener->Port()), c.drop, 13);
    target = "127.0.0.1:" + std::to_string(relay->front().port());
  }
  // Started after the listener has its port, since the client gets the address as an argument and
  // begins by itself.
  peer = std::make_unique<brindlow::test::ChildProcess>(std::vector<std::string>{
      KCP_PEER, c.mux ? "-mux" : "-mux=false", "-n", std::to_string(c.bytes), "client", target});

  std::uint64_t checked = 0;
  std::unique_ptr<yamux::Session> mux;
  ConnPtr session_conn;
  brindlow::test::RunAsync(
      io,
      [&]() -> Awaitable<void> {
        auto accepted = co_await listener->Accept();
        if (!accepted) throw std::runtime_error(accepted.error().text());
        session_conn = std::move(*accepted);
        // The raw pointer is taken before session_conn can be moved into the mux; with yamux it is
        // then replaced by the stream, so the code below is the same for both.
        Conn* conn = session_conn.get();
        ConnPtr stream;
        if (c.mux) {
          yamux::Config cfg;
          cfg.enable_keepalive = false;
          mux = yamux::Session::Server(std::move(session_conn), cfg);
          auto s = co_await mux->AcceptStream();
          if (!s) throw std::runtime_error(s.error().text());
          stream = std::move(*s);
          conn = stream.get();
        }
        unsigned char head[8];
        co_await asio::async_read(*conn, asio::buffer(head), asio::use_awaitable);
        std::uint64_t n = 0;
        // Reverses the encoding in Exchange: each step shifts by eight bits and appends a byte, so
        // 0x40, 0, 0 gives 0x400000.
        for (unsigned char b : head) n = n << 8 | b;
        EXPECT_EQ(n, c.bytes);
        // The sender has no result, so && yields the checker's offset alone. Here a failure on one
        // side cancels the other and is thrown out of the coroutine.
        checked = co_await (SendSequence(*conn, n) && CheckSequence(*conn, n));
      },
      std::chrono::seconds(240));
  EXPECT_EQ(checked, c.bytes) << "first differing byte received from the peer";
  io.restart();
  auto work = asio::make_work_guard(io);
  // As in the dialling test, the network is kept running until the report is in, then stopped and
  // joined before anything is torn down.
  std::thread net([&] { io.run_for(std::chrono::seconds(60)); });
  const PeerReport r = ReadReport(*peer);
  work.reset();
  io.stop();
  net.join();
  EXPECT_EQ(r.exchange, "exchange ok n=" + std::to_string(c.bytes)) << "what the peer received";
  EXPECT_EQ(r.errors, 0u) << "the peer could not use our parity";
  if (c.drop > 0) EXPECT_GT(r.recovered, 0u) << "the peer rebuilt nothing from our parity";
  // The mux goes before the listener closes; session_conn still holds the connection in the raw
  // cases and is empty in the yamux ones.
  mux.reset();
  session_conn.reset();
  listener->Close();
  io.restart();
  io.poll();
}

// A few MiB in the ordinary run; the long run (KCP_INTEROP_LONG) moves 64 MiB each way.
#ifdef KCP_INTEROP_LONG
constexpr std::uint64_t kBytes = 64 << 20;
#else
constexpr std::uint64_t kBytes = 4 << 20;
#endif

// Raw and yamux are each run without loss and with 5 % loss. The lossy rows are the ones that make
// the tests demand FEC recovery.
INSTANTIATE_TEST_SUITE_P(, KcpInterop,
                         ::testing::Values(Case{"Raw", false, 0, kBytes}, Case{"RawLossy", false, 0.05, kBytes},
                                           Case{"Yamux", true, 0, kBytes}, Case{"YamuxLossy", true, 0.05, kBytes}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlow::net::kcp
