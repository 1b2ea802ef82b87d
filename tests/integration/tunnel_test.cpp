// Tunnels carrying traffic between real ryxs and `ryxc run` processes: every
// transport with multiplexing on and off, and the per-proxy stream layers as they
// look on the wire.
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/test_data.h"
#include "support/wire_tap.h"

namespace brindlow::itest {
namespace {

struct TransportCase {
  const char* name;
  const char* protocol;
  bool tls;
  bool marker;
  bool tcp_mux;
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class Transports : public EndToEnd, public testing::WithParamInterface<TransportCase> {};

TEST_P(Transports, CarryDataBothWays) {
  const auto& c = GetParam();
  LocalService echo(ServiceKind::kEcho);
  auto [cert, key] = WriteLocalhostCert(dir_);
  ServerOptions so;
  so.tcp_mux = c.tcp_mux;
  so.cert_file = cert;
  so.key_file = key;
  so.quic = std::string(c.protocol) == "quic";
  so.kcp = std::string(c.protocol) == "kcp";
  auto& server = StartServer(so);

  ClientOptions co;
  co.server_port = server.PortFor(c.protocol);
  co.protocol = c.protocol;
  co.tls = c.tls;
  co.tls_marker = c.marker;
  co.ca_file = cert;
  co.tcp_mux = c.tcp_mux;
  co.proxies = {TcpProxy("echo", echo.port())};
  auto& client = StartClient({co});

  const auto remote = server.WaitProxyStarted("echo");
  ASSERT_NE(remote, 0) << "the proxy was not started";
  ASSERT_TRUE(WaitEcho(remote)) << "no echo through the tunnel";
  EXPECT_EQ(client.RunIDs().size(), 1u);

  // Several user connections at once, each with its own payload, so that streams
  // mixed up inside one multiplexed session or one work connection show.
  constexpr int kConnections = 4;
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> users;
  for (int i = 0; i < kConnections; ++i) {
    users.emplace_back([&, i] {
      auto s = Socket::Connect(remote);
      if (!s) {
        failures[i] = "connect failed";
        return;
      }
      failures[i] = EchoRoundTrip(*s, test::PatternBytes(256 * 1024 + i, static_cast<std::uint32_t>(i + 7)));
    });
  }
  for (auto& t : users) t.join();
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(failures[i], "") << "connection " << i;
}

INSTANTIATE_TEST_SUITE_P(
    EveryStack, Transports,
    testing::Values(TransportCase{"tcp_mux", "tcp", false, false, true},
                    TransportCase{"tcp_nomux", "tcp", false, false, false},
                    TransportCase{"tls_marker_mux", "tcp", true, true, true},
                    TransportCase{"tls_marker_nomux", "tcp", true, true, false},
                    TransportCase{"tls_mux", "tcp", true, false, true},
                    TransportCase{"tls_nomux", "tcp", true, false, false},
                    TransportCase{"websocket_mux", "websocket", false, false, true},
                    TransportCase{"websocket_nomux", "websocket", false, false, false},
                    TransportCase{"websocket_tls_mux", "websocket", true, false, true},
                    TransportCase{"websocket_tls_nomux", "websocket", true, false, false},
                    TransportCase{"wss_mux", "wss", false, false, true},
                    TransportCase{"wss_nomux", "wss", false, false, false},
                    // QUIC streams whatever tcpMux says; with it off the client sends heartbeats.
                    TransportCase{"quic", "quic", true, false, true},
                    TransportCase{"quic_heartbeats", "quic", true, false, false},
                    TransportCase{"kcp_mux", "kcp", false, false, true},
                    TransportCase{"kcp_nomux", "kcp", false, false, false},
                    TransportCase{"kcp_tls_marker_mux", "kcp", true, true, true},
                    TransportCase{"kcp_tls_nomux", "kcp", true, false, false}),
    [](const testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.name); });

// Encryption and compression are chosen per proxy. The client reaches the server
// through a relay that keeps the bytes, over plain TCP without multiplexing, so each
// work connection crosses the relay as it is written.
struct LayerCase {
  const char* name;
  bool encryption;
  bool compression;
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class StreamLayers : public EndToEnd, public testing::WithParamInterface<LayerCase> {};

TEST_P(StreamLayers, ShowOnTheWire) {
  const auto& c = GetParam();
  LocalService echo(ServiceKind::kEcho);
  ServerOptions so;
  so.tcp_mux = false;
  auto& server = StartServer(so);
  WireTap tap(server.bind_port());

  ClientOptions co;
  co.server_port = tap.port();
  co.tcp_mux = false;
  std::string layers;
  layers += "transport.useEncryption = " + std::string(c.encryption ? "true" : "false") + "\n";
  layers += "transport.useCompression = " + std::string(c.compression ? "true" : "false") + "\n";
  co.proxies = {TcpProxy("layered", echo.port(), 0, layers)};
  StartClient({co});
  const auto remote = server.WaitProxyStarted("layered");
  ASSERT_NE(remote, 0);
  ASSERT_TRUE(WaitEcho(remote));

  // A readable marker inside text that compresses well (4 MiB of repeated lines),
  // then random bytes, which must pass unchanged whatever the layers do to them.
  const std::string marker = "readable-marker-7f3a9c";
  std::string text;
  while (text.size() < 4 * 1024 * 1024) text += marker + " the same line again and again\n";
  const std::string random = test::PatternBytes(1024 * 1024, 99);
  const auto before = tap.Bytes();
  auto s = Socket::Connect(remote);
  ASSERT_TRUE(s);
  EXPECT_EQ(EchoRoundTrip(*s, text), "");
  const auto text_wire = tap.Bytes() - before;
  EXPECT_EQ(EchoRoundTrip(*s, random), "");

  EXPECT_EQ(tap.Saw(marker), !c.encryption)
      << "the payload crossed the wire " << (tap.Saw(marker) ? "readable" : "unreadable");
  // Out and back: twice the text without compression; a small fraction with it.
  if (c.compression) {
    EXPECT_LT(text_wire, text.size() / 4) << "compressed text took " << text_wire << " bytes on the wire";
  } else {
    EXPECT_GE(text_wire, 2 * text.size());
  }
}

INSTANTIATE_TEST_SUITE_P(PerProxy, StreamLayers,
                         testing::Values(LayerCase{"plain", false, false}, LayerCase{"encrypted", true, false},
                                         LayerCase{"compressed", false, true}, LayerCase{"both", true, true}),
                         [](const testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.name); });

// The PROXY header a proxy sends ahead of each user's stream, read by haproxy
// (accept-proxy), which forwards what it understood to the local service as its own
// v1 line (send-proxy) and logs the client address.
class ProxyHeader : public EndToEnd, public testing::WithParamInterface<const char*> {};

TEST_P(ProxyHeader, HaproxySeesTheRealUserAddress) {
  ASSERT_STRNE(HAPROXY_PATH, "") << "haproxy is not installed (scripts/install-deps installs it)";
  LocalService backend(ServiceKind::kProxyLine);
  const std::uint16_t front = FreePort();
  const std::string cfg = dir_.Write(
      "haproxy.cfg", "global\n  log stderr format raw local0\n"
                     "defaults\n  mode tcp\n  log global\n  option tcplog\n"
                     "  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                     "frontend fe\n  bind 127.0.0.1:" + std::to_string(front) + " accept-proxy\n  default_backend be\n"
                     "backend be\n  server s1 127.0.0.1:" + std::to_string(backend.port()) + " send-proxy\n");
  Process haproxy("haproxy", {HAPROXY_PATH, "-f", cfg, "-db"});
  Watch(haproxy);
  ASSERT_TRUE(WaitListening(front)) << "haproxy does not listen";

  auto& server = StartServer({});
  ClientOptions co;
  co.server_port = server.bind_port();
  co.proxies = {TcpProxy("behind-haproxy", front, 0,
                         "transport.proxyProtocolVersion = \"" + std::string(GetParam()) + "\"\n")};
  auto& client = StartClient({co});
  const auto remote = server.WaitProxyStarted("behind-haproxy");
  ASSERT_NE(remote, 0);
  ASSERT_TRUE(client.WaitProxyRunning("behind-haproxy"));

  // From another loopback address than the one everything else uses, so that the
  // address haproxy reports can only have come from the header.
  auto user = Socket::Connect(remote, "127.0.0.2");
  ASSERT_TRUE(user);
  ASSERT_EQ(EchoRoundTrip(*user, "through haproxy"), "");
  const auto lines = backend.ProxyLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected_start = "PROXY TCP4 127.0.0.2 ";
  EXPECT_EQ(lines[0].rfind(expected_start, 0), 0u) << lines[0];
  // "PROXY TCP4 src dst srcport dstport": the user's port, and the remote port.
  std::istringstream fields(lines[0]);
  std::string proxy, family, src, dst;
  int src_port = 0, dst_port = 0;
  fields >> proxy >> family >> src >> dst >> src_port >> dst_port;
  EXPECT_EQ(src_port, user->LocalPort()) << lines[0];
  EXPECT_EQ(dst_port, remote) << lines[0];
  user->Close();
  EXPECT_TRUE(haproxy.WaitLine(Stream::kErr, "127.0.0.2:" + std::to_string(src_port), 10s))
      << "haproxy did not log the user's address";
}

INSTANTIATE_TEST_SUITE_P(Versions, ProxyHeader, testing::Values("v1", "v2"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace brindlow::itest
