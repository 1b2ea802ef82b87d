#include <gtest/gtest.h>

#include "config/v1/client.h"

namespace brindlow::config::v1 {
namespace {

Error DecodeClient(const std::string& text, ClientConfig& out, bool strict) {
  return json::Unmarshal(text, out, json::DecodeOptions{strict});
}

TEST(ConfigTypedDecoding, EntryErrorsHaveTheirExactMessages) {
  struct Case {
    std::string name;
    std::string text;
    std::string strict_err;  // empty: accepted
    std::string lenient_err;
  } cases[] = {
      {"null proxy", R"({"proxies":[null]})", "type is required", "type is required"},
      {"unknown proxy kind", R"({"proxies":[{"type":"ftp","name":"a"}]})", "unknown proxy type: ftp",
       "unknown proxy type: ftp"},
      {"missing proxy kind", R"({"proxies":[{"name":"a"}]})", "unknown proxy type: ", "unknown proxy type: "},
      {"proxy kind not a string", R"({"proxies":[{"type":5}]})",
       "json: cannot unmarshal number into Go struct field ClientConfig.proxies.type of type string",
       "json: cannot unmarshal number into Go struct field ClientConfig.proxies.type of type string"},
      {"proxy not an object", R"({"proxies":["web"]})",
       "json: cannot unmarshal string into Go struct field ClientConfig.proxies of type v1.TypedProxyConfig",
       "json: cannot unmarshal string into Go struct field ClientConfig.proxies of type v1.TypedProxyConfig"},
      {"key of another kind", R"({"proxies":[{"type":"tcp","name":"a","subdomain":"x"}]})",
       "unmarshal ProxyConfig error: json: unknown field \"subdomain\"", ""},
      {"unknown nested key", R"({"proxies":[{"type":"tcp","name":"a","transport":{"useEncryptionX":true}}]})",
       "unmarshal ProxyConfig error: json: unknown field \"useEncryptionX\"", ""},
      {"wrong value type", R"({"proxies":[{"type":"tcp","name":"a","remotePort":"80"}]})",
       "unmarshal ProxyConfig error: json: cannot unmarshal string into Go struct field TCPProxyConfig.remotePort of "
       "type int",
       "unmarshal ProxyConfig error: json: cannot unmarshal string into Go struct field TCPProxyConfig.remotePort of "
       "type int"},
      {"bad bandwidth", R"({"proxies":[{"type":"tcp","transport":{"bandwidthLimit":"10mb"}}]})",
       "unmarshal ProxyConfig error: unit not support", "unmarshal ProxyConfig error: unit not support"},
      {"null plugin", R"({"proxies":[{"type":"tcp","name":"a","plugin":null}]})", "", ""},
      {"plugin without kind", R"({"proxies":[{"type":"tcp","name":"a","plugin":{"localAddr":"x"}}]})",
       "unmarshal ProxyConfig error: plugin type is empty", "unmarshal ProxyConfig error: plugin type is empty"},
      {"unknown plugin", R"({"proxies":[{"type":"tcp","plugin":{"type":"ftp"}}]})",
       "unmarshal ProxyConfig error: unknown plugin type: ftp", "unmarshal ProxyConfig error: unknown plugin type: ftp"},
      {"unknown plugin key", R"({"proxies":[{"type":"tcp","plugin":{"type":"socks5","bogus":1}}]})",
       "unmarshal ProxyConfig error: unmarshal ClientPluginOptions error: json: unknown field \"bogus\"", ""},
      {"null visitor", R"({"visitors":[null]})", "type is required", "type is required"},
      {"unknown visitor kind", R"({"visitors":[{"type":"tcp"}]})", "unknown visitor type: tcp",
       "unknown visitor type: tcp"},
      {"unknown visitor key", R"({"visitors":[{"type":"stcp","protocol":"kcp"}]})",
       "unmarshal VisitorConfig error: json: unknown field \"protocol\"", ""},
      {"visitor plugin without kind", R"({"visitors":[{"type":"stcp","plugin":{"destinationIP":"1"}}]})",
       "unmarshal VisitorConfig error: visitor plugin type is empty",
       "unmarshal VisitorConfig error: visitor plugin type is empty"},
      {"unknown visitor plugin", R"({"visitors":[{"type":"stcp","plugin":{"type":"socks5"}}]})",
       "unmarshal VisitorConfig error: unknown visitor plugin type: socks5",
       "unmarshal VisitorConfig error: unknown visitor plugin type: socks5"},
      {"unknown visitor plugin key", R"({"visitors":[{"type":"stcp","plugin":{"type":"virtual_net","x":1}}]})",
       "unmarshal VisitorConfig error: unmarshal VisitorPluginOptions error: json: unknown field \"x\"", ""},
      {"unknown top-level key", R"({"serverAddr":"a","bogus":1})", "json: unknown field \"bogus\"", ""},
  };
  for (const auto& c : cases) {
    for (bool strict : {true, false}) {
      ClientConfig cfg;
      Error err = DecodeClient(c.text, cfg, strict);
      const std::string& want = strict ? c.strict_err : c.lenient_err;
      if (want.empty()) {
        EXPECT_FALSE(err) << c.name << (strict ? " strict: " : " lenient: ") << err.text();
      } else {
        ASSERT_TRUE(err) << c.name << (strict ? " strict" : " lenient");
        EXPECT_EQ(err.text(), want) << c.name << (strict ? " strict" : " lenient");
      }
    }
  }
}

TEST(ConfigTypedDecoding, KeysMatchWithoutRegardToCaseAndRecordsKeepTheirKind) {
  ClientConfig cfg;
  ASSERT_FALSE(DecodeClient(R"({"ServerADDR":"h","proxies":[{"TYPE":"https","NAME":"w","SubDomain":"s",
      "plugin":{"Type":"https2http","LOCALADDR":"127.0.0.1:80"}}],
      "visitors":[{"type":"xtcp","name":"v","serverName":"p","bindPort":9000,"KEEPTUNNELOPEN":true,
      "plugin":{"type":"virtual_net","destinationIP":"10.0.0.2"}}]})",
                            cfg, true));
  EXPECT_EQ(cfg.ServerAddr, "h");
  ASSERT_EQ(cfg.Proxies.size(), 1u);
  EXPECT_EQ(cfg.Proxies[0].Type, "https");
  auto* https = dynamic_cast<HTTPSProxyConfig*>(cfg.Proxies[0].ProxyConfigurer.get());
  ASSERT_NE(https, nullptr);
  EXPECT_EQ(https->Name, "w");
  EXPECT_EQ(https->Type, "https");
  EXPECT_EQ(https->SubDomain, "s");
  auto* plugin = dynamic_cast<HTTPS2HTTPPluginOptions*>(https->Plugin.ClientPluginOptions.get());
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->LocalAddr, "127.0.0.1:80");
  EXPECT_FALSE(plugin->EnableHTTP2.has_value());

  ASSERT_EQ(cfg.Visitors.size(), 1u);
  auto* xtcp = dynamic_cast<XTCPVisitorConfig*>(cfg.Visitors[0].VisitorConfigurer.get());
  ASSERT_NE(xtcp, nullptr);
  EXPECT_TRUE(xtcp->KeepTunnelOpen);
  auto* vplugin = dynamic_cast<VirtualNetVisitorPluginOptions*>(xtcp->Plugin.VisitorPluginOptions.get());
  ASSERT_NE(vplugin, nullptr);
  EXPECT_EQ(vplugin->DestinationIP, "10.0.0.2");
}

TEST(ConfigTypedDecoding, EveryKindHasItsRecord) {
  for (std::string kind : {"tcp", "udp", "http", "https", "tcpmux", "stcp", "xtcp", "sudp"}) {
    auto p = NewProxyConfigurerByType(kind);
    ASSERT_NE(p, nullptr) << kind;
    EXPECT_EQ(p->GetBaseConfig().Type, kind);
  }
  EXPECT_EQ(NewProxyConfigurerByType("ftp"), nullptr);
  for (std::string kind : {"stcp", "xtcp", "sudp"}) {
    auto v = NewVisitorConfigurerByType(kind);
    ASSERT_NE(v, nullptr) << kind;
    EXPECT_EQ(v->GetBaseConfig().Type, kind);
  }
  EXPECT_EQ(NewVisitorConfigurerByType("tcp"), nullptr);
  for (std::string kind : {"http2https", "http_proxy", "https2http", "https2https", "http2http", "socks5",
                           "static_file", "unix_domain_socket", "tls2raw", "virtual_net"}) {
    EXPECT_NE(NewClientPluginOptionsByType(kind), nullptr) << kind;
  }
  EXPECT_EQ(NewClientPluginOptionsByType("ftp"), nullptr);
}

TEST(ConfigTypedDecoding, WritingEmitsTheSelectedRecordWithItsKind) {
  ClientConfig cfg;
  ASSERT_FALSE(DecodeClient(R"({"proxies":[{"type":"tcp","name":"ssh","localPort":22,"remotePort":6000,
      "plugin":{"type":"socks5","username":"u"}}]})", cfg, true));
  EXPECT_EQ(json::Marshal(cfg.Proxies[0]),
            R"({"name":"ssh","type":"tcp","localPort":22,"plugin":{"type":"socks5","username":"u"},"remotePort":6000})");
}

TEST(ConfigProxyCompletion, NamePrefixAndDefaults) {
  ClientConfig cfg;
  ASSERT_FALSE(DecodeClient(R"({"proxies":[{"type":"tcp","name":"web"},
      {"type":"https","name":"s","plugin":{"type":"https2https","localAddr":"x"}},
      {"type":"http","name":"h","localIP":"10.0.0.1","transport":{"bandwidthLimitMode":"server"},
       "plugin":{"type":"https2http","localAddr":"x","enableHTTP2":false}}]})", cfg, true));
  TypedProxyConfig unprefixed = cfg.Proxies[0];  // a deep copy: completing it leaves the original alone
  unprefixed.Complete("");
  EXPECT_EQ(unprefixed.GetBaseConfig().Name, "web");
  EXPECT_EQ(cfg.Proxies[0].GetBaseConfig().LocalIP, "");

  for (auto& p : cfg.Proxies) p.Complete("alice");
  const auto& tcp = cfg.Proxies[0].GetBaseConfig();
  EXPECT_EQ(tcp.Name, "alice.web");
  EXPECT_EQ(tcp.LocalIP, "127.0.0.1");
  EXPECT_EQ(tcp.Transport.BandwidthLimitMode, "client");
  auto* h2 = dynamic_cast<HTTPS2HTTPSPluginOptions*>(cfg.Proxies[1].GetBaseConfig().Plugin.ClientPluginOptions.get());
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(h2->EnableHTTP2, std::optional<bool>(true));
  const auto& http = cfg.Proxies[2].GetBaseConfig();
  EXPECT_EQ(http.LocalIP, "10.0.0.1");
  EXPECT_EQ(http.Transport.BandwidthLimitMode, "server");
  auto* h1 = dynamic_cast<HTTPS2HTTPPluginOptions*>(http.Plugin.ClientPluginOptions.get());
  ASSERT_NE(h1, nullptr);
  EXPECT_EQ(h1->EnableHTTP2, std::optional<bool>(false));
}

TEST(ConfigVisitorCompletion, NamesServerNamesAndXTCPDefaults) {
  struct Case {
    std::string user, server_user;
    std::string want_name, want_server, want_fallback;
  } cases[] = {
      {"alice", "", "alice.v", "alice.db", "alice.fb"},
      {"alice", "bob", "alice.v", "bob.db", "alice.fb"},
      {"", "", "v", "db", "fb"},
      {"", "bob", "v", "bob.db", "fb"},
  };
  for (const auto& c : cases) {
    ClientCommonConfig common;
    common.User = c.user;
    XTCPVisitorConfig x;
    x.Name = "v";
    x.ServerName = "db";
    x.ServerUser = c.server_user;
    x.FallbackTo = "fb";
    x.Complete(common);
    EXPECT_EQ(x.Name, c.want_name);
    EXPECT_EQ(x.ServerName, c.want_server);
    EXPECT_EQ(x.FallbackTo, c.want_fallback);
    EXPECT_EQ(x.BindAddr, "127.0.0.1");
    EXPECT_EQ(x.Protocol, "quic");
    EXPECT_EQ(x.MaxRetriesAnHour, 8);
    EXPECT_EQ(x.MinRetryInterval, 90);
    EXPECT_EQ(x.FallbackTimeoutMs, 1000);
  }
  ClientCommonConfig common;
  STCPVisitorConfig s;
  s.BindAddr = "0.0.0.0";
  s.Complete(common);
  EXPECT_EQ(s.BindAddr, "0.0.0.0");
  XTCPVisitorConfig empty_fallback;
  empty_fallback.Protocol = "kcp";
  common.User = "alice";
  empty_fallback.Complete(common);
  EXPECT_EQ(empty_fallback.FallbackTo, "");
  EXPECT_EQ(empty_fallback.Protocol, "kcp");
}

}  // namespace
}  // namespace brindlow::config::v1
