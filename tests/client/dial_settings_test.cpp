// Which layers a connection to the server is built from, in which order, for every
// protocol and option — the factory's decisions, without any I/O.
#include <algorithm>

#include <gtest/gtest.h>

#include "base/log.h"

#include "client/transport_stack.h"
#include "net/dial.h"

namespace brindlow::client {
namespace {

using config::v1::ClientCommonConfig;

ClientCommonConfig Config(const std::string& protocol, bool tls, bool first_byte, const std::string& proxy = "") {
  ClientCommonConfig cfg;
  cfg.ServerAddr = "tunnel.example";
  cfg.ServerPort = 7000;
  cfg.Transport.Protocol = protocol;
  cfg.Transport.TLS.Enable = tls;
  cfg.Transport.TLS.DisableCustomTLSFirstByte = !first_byte;
  EXPECT_FALSE(cfg.Complete());
  cfg.Transport.ProxyURL = proxy;
  return cfg;
}

struct HookCase {
  const char* name;
  std::string protocol;
  bool tls;
  bool first_byte;
  std::string proxy;
  std::string dial_protocol;
  std::vector<std::string> run_order;  // "name@priority"
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class HookOrderTest : public testing::TestWithParam<HookCase> {};

TEST_P(HookOrderTest, LayersRunInPriorityOrder) {
  const auto& c = GetParam();
  auto s = BuildDialSettings(Background(), Config(c.protocol, c.tls, c.first_byte, c.proxy));
  ASSERT_TRUE(s.ok()) << s.error().text();
  std::vector<std::string> got;
  for (const net::AfterHook* h : net::HookRunOrder(s->after_hooks)) {
    got.push_back(h->name + "@" + (h->priority == net::kHighestHookPriority ? "max" : std::to_string(h->priority)));
  }
  EXPECT_EQ(got, c.run_order);
  EXPECT_EQ(s->protocol, c.dial_protocol);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, HookOrderTest,
    testing::Values(
        HookCase{"tcp_plain", "tcp", false, true, "", "tcp", {}},
        HookCase{"tcp_tls", "tcp", true, false, "", "tcp", {"tls@max"}},
        HookCase{"tcp_tls_first_byte", "tcp", true, true, "", "tcp", {"tls-first-byte@10", "tls@max"}},
        HookCase{"kcp_tls_first_byte", "kcp", true, true, "", "kcp", {"tls-first-byte@10", "tls@max"}},
        HookCase{"websocket_plain", "websocket", false, true, "", "tcp", {"websocket@10"}},
        HookCase{"websocket_tls_first_byte", "websocket", true, true, "", "tcp",
                 {"websocket@10", "tls-first-byte@10", "tls@max"}},
        // wss is always TLS, and never announced by the marker byte.
        HookCase{"wss_first_byte_asked", "wss", true, true, "", "tcp", {"tls@100", "websocket@110"}},
        HookCase{"wss_tls_switched_off", "wss", false, false, "", "tcp", {"tls@100", "websocket@110"}},
        HookCase{"http_proxy_first", "tcp", true, true, "http://u:p@proxy.example:3128", "tcp",
                 {"proxy-http@0", "tls-first-byte@10", "tls@max"}},
        HookCase{"socks5_proxy_websocket", "websocket", false, false, "socks5://proxy.example:1080", "tcp",
                 {"proxy-socks5@0", "websocket@10"}},
        HookCase{"ntlm_proxy_wss", "wss", true, false, "ntlm://DOM%5Cu:p@proxy.example:3128", "tcp",
                 {"proxy-ntlm@0", "tls@100", "websocket@110"}},
        // An unknown proxy type adds no handshake; the dial itself refuses it.
        HookCase{"unknown_proxy_type", "tcp", false, false, "ftp://proxy.example:21", "tcp", {}}),
    [](const testing::TestParamInfo<HookCase>& info) { return std::string(info.param.name); });

TEST(DialSettings, OptionsFromConfiguration) {
  auto cfg = Config("tcp", false, false, "socks5://alice:s%3Acret@proxy.example:1080");
  cfg.Transport.DialServerTimeout = 7;
  cfg.Transport.DialServerKeepAlive = 60;
  cfg.Transport.ConnectServerLocalIP = "127.0.0.2";
  auto s = BuildDialSettings(Background(), cfg);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->timeout, std::chrono::seconds(7));
  EXPECT_EQ(s->keepalive, std::chrono::seconds(60));
  EXPECT_EQ(s->local_ip, "127.0.0.2");
  EXPECT_EQ(s->proxy_type, "socks5");
  EXPECT_EQ(s->proxy_address, "proxy.example:1080");

  // The credentials reach the hooks through the dial's metadata table.
  ASSERT_EQ(s->before_hooks.size(), 1u);
  auto ctx = Context::WithValue(Background(), net::kDialMetadata, std::make_shared<net::DialMetadata>());
  ctx = s->before_hooks[0](ctx, "tunnel.example:7000");
  auto meta = ctx->Value(net::kDialMetadata);
  ASSERT_TRUE(meta && meta->proxy_auth);
  EXPECT_EQ(meta->proxy_auth->username, "alice");
  EXPECT_EQ(meta->proxy_auth->password, "s:cret");

  auto none = BuildDialSettings(Background(), Config("tcp", false, false));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->local_ip);
  EXPECT_TRUE(none->proxy_address.empty());
  EXPECT_TRUE(none->before_hooks.empty());
}

TEST(DialSettings, AddressesAndNames) {
  struct Case {
    std::string addr;
    int port;
    std::string server_name;
    std::string want_address, want_name;
  };
  for (const Case& c : {Case{"::1", 7000, "", "[::1]:7000", "::1"},
                        Case{"tunnel.example", 443, "", "tunnel.example:443", "tunnel.example"},
                        Case{"10.0.0.1", 7000, "tunnel.example", "10.0.0.1:7000", "tunnel.example"}}) {
    ClientCommonConfig cfg;
    cfg.ServerAddr = c.addr;
    cfg.ServerPort = c.port;
    cfg.Transport.TLS.ServerName = c.server_name;
    EXPECT_EQ(ServerAddress(cfg), c.want_address);
    EXPECT_EQ(TLSServerName(cfg), c.want_name);
  }
}

TEST(DialSettings, ProxyURLs) {
  auto none = ParseProxyURL("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto plain = ParseProxyURL("http://proxy.example:3128");
  ASSERT_TRUE(plain.ok() && plain->has_value());
  EXPECT_EQ((*plain)->type, "http");
  EXPECT_EQ((*plain)->address, "proxy.example:3128");
  EXPECT_FALSE((*plain)->auth);

  auto v6 = ParseProxyURL("socks5://user@[::1]:1080");
  ASSERT_TRUE(v6.ok() && v6->has_value());
  EXPECT_EQ((*v6)->address, "[::1]:1080");
  ASSERT_TRUE((*v6)->auth);
  EXPECT_EQ((*v6)->auth->username, "user");
  EXPECT_EQ((*v6)->auth->password, "");

  EXPECT_FALSE(ParseProxyURL("http://[::1").ok());
  // The error reaches the service's log, so it must not carry the password.
  auto bad = ParseProxyURL("http://alice:hunter2@[::1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().find("hunter2"), std::string::npos) << bad.error().text();
}

// Keeps the lines the process logger writes.
class CaptureSink : public log::Sink {
 public:
  void Write(log::Level, std::string_view line) override { lines.emplace_back(line); }
  bool Has(const std::string& part) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<std::string> lines;
};

TEST(DialSettings, UnusableSettingsFailAndAreLogged) {
  auto sink = std::make_shared<CaptureSink>();
  log::SetSink(sink);

  auto cfg = Config("tcp", true, false);
  cfg.Transport.TLS.TrustedCaFile = "/nonexistent/ca.pem";
  auto s = BuildDialSettings(Background(), cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("/nonexistent/ca.pem"), std::string::npos) << s.error().text();
  EXPECT_TRUE(sink->Has("[W]") && sink->Has("fail to build tls configuration, err: " + s.error().text()));

  auto bad_proxy = Config("tcp", false, false, "http://[::1");
  EXPECT_FALSE(BuildDialSettings(Background(), bad_proxy).ok());
  EXPECT_TRUE(sink->Has("[E]") && sink->Has("fail to parse proxy url"));

  // Without TLS the same file is never read.
  cfg.Transport.TLS.Enable = false;
  EXPECT_TRUE(BuildDialSettings(Background(), cfg).ok());
}

}  // namespace
}  // namespace brindlow::client
