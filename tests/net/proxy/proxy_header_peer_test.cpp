// PROXY headers read by peers we did not write: haproxy (accept-proxy, which
// passes what it understood on to its backend with send-proxy) and
// pires/go-proxyproto (every form, UDP included).
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "co_assert.h"
#include "net/proxy/proxy_protocol.h"
#include "net/tcp.h"
#include "peer_process.h"
#include "support/run.h"

namespace brindlow::net {
namespace {

using test::PeerProcess;
using test::RunAsync;
using test::PeerDir;

TEST(HaproxyPeer, AcceptsOurHeaders) {
  asio::io_context io;
  auto backend = TcpListener::Listen(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(backend.ok()) << backend.error().text();
  PeerDir dir;
  const std::uint16_t port = test::FreePort();
  const std::string conf = dir.Write(
      "haproxy.cfg", "global\n  log stderr format raw local0\n"
                     "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                     "frontend fe\n  bind 127.0.0.1:" + std::to_string(port) + " accept-proxy\n  default_backend be\n"
                     "backend be\n  server s1 127.0.0.1:" + std::to_string(backend->Port()) + " send-proxy\n");
  PeerProcess peer({HAPROXY_PATH, "-f", conf, "-db"}, (dir.path() / "haproxy.log").string());
  ASSERT_EQ(peer.WaitListening(port), "");

  struct Case {
    const char* version;
    Addr src, dst;
    std::string seen;  // the v1 line haproxy writes to the backend from what it read
  };
  const Case cases[] = {
      {"v1", {"tcp", "1.2.3.4:5678"}, {"tcp", "10.0.0.1:80"}, "PROXY TCP4 1.2.3.4 10.0.0.1 5678 80\r\n"},
      {"v2", {"tcp", "1.2.3.4:5678"}, {"tcp", "10.0.0.1:80"}, "PROXY TCP4 1.2.3.4 10.0.0.1 5678 80\r\n"},
      {"v1", {"tcp", "[2001:db8::1]:40000"}, {"tcp", "[2001:db8::2]:443"},
       "PROXY TCP6 2001:db8::1 2001:db8::2 40000 443\r\n"},
      {"v2", {"tcp", "[2001:db8::1]:40000"}, {"tcp", "[2001:db8::2]:443"},
       "PROXY TCP6 2001:db8::1 2001:db8::2 40000 443\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.src.address);
    RunAsync(io, [&]() -> Awaitable<void> {
      auto header = BuildProxyProtocolHeader(c.src, c.dst, c.version);
      CO_ASSERT(header.ok(), header.error().text());
      auto front = co_await DialTcp("127.0.0.1", port);
      CO_ASSERT(front.ok(), front.error().text());
      const std::string sent = *header + "payload";
      auto [wec, wn] = co_await asio::async_write(**front, asio::buffer(sent), kUseTuple);
      CO_ASSERT(!wec, wec.message());

      auto back = co_await backend->Accept();
      CO_ASSERT(back.ok(), back.error().text());
      std::string got;
      auto [rec, line] = co_await asio::async_read_until(**back, asio::dynamic_buffer(got), "\r\n", kUseTuple);
      CO_ASSERT(!rec, rec.message() + "\n" + peer.Log());
      EXPECT_EQ(got.substr(0, line), c.seen);
      // The bytes after our header reach the backend untouched.
      std::string rest = got.substr(line);
      rest.resize(7);
      const std::size_t have = got.size() - line;
      if (have < 7) {
        auto [ec, n] = co_await asio::async_read(**back, asio::buffer(rest.data() + have, 7 - have), kUseTuple);
        EXPECT_FALSE(ec);
      }
      EXPECT_EQ(rest, "payload");
    });
  }
}

TEST(GoProxyprotoPeer, ReadsEveryForm) {
  struct Case {
    const char* version;
    Addr src, dst;
    const char* seen;
  };
  const Case cases[] = {
      {"v1", {"tcp", "1.2.3.4:5678"}, {"tcp", "127.0.0.1:80"},
       "version=1 command=PROXY proto=TCPv4 src=1.2.3.4:5678 dst=127.0.0.1:80"},
      {"v1", {"tcp", "[::1]:1"}, {"tcp", "[2001:db8::2]:2"}, "version=1 command=PROXY proto=TCPv6 src=[::1]:1 dst=[2001:db8::2]:2"},
      {"v1", {"udp", "1.2.3.4:5678"}, {"udp", "127.0.0.1:53"}, "version=1 command=LOCAL proto=UNSPEC src=- dst=-"},
      {"v2", {"tcp", "1.2.3.4:5678"}, {"tcp", "127.0.0.1:80"},
       "version=2 command=PROXY proto=TCPv4 src=1.2.3.4:5678 dst=127.0.0.1:80"},
      {"v2", {"tcp", "[2001:db8::1]:40000"}, {"tcp", "[2001:db8::2]:443"},
       "version=2 command=PROXY proto=TCPv6 src=[2001:db8::1]:40000 dst=[2001:db8::2]:443"},
      {"v2", {"udp", "1.2.3.4:5678"}, {"udp", "127.0.0.1:53"},
       "version=2 command=PROXY proto=UDPv4 src=1.2.3.4:5678 dst=127.0.0.1:53"},
      {"v2", {"udp", "[2001:db8::1]:5678"}, {"udp", "[::1]:53"},
       "version=2 command=PROXY proto=UDPv6 src=[2001:db8::1]:5678 dst=[::1]:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.src.network + " " + c.src.address);
    auto header = BuildProxyProtocolHeader(c.src, c.dst, c.version);
    ASSERT_TRUE(header.ok()) << header.error().text();
    auto r = test::RunCommand(std::string("'") + PROXYPROTO_READER + "'", *header + "datagram");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, std::string(c.seen) + "\nrest=\"datagram\"\n");
  }
}

}  // namespace
}  // namespace brindlow::net
