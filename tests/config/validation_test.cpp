#include "config/validation/validation.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "config/featuregate/featuregate.h"

namespace brindlow::config::validation {
namespace {

v1::ClientCommonConfig Completed() {
  v1::ClientCommonConfig c;
  EXPECT_FALSE(c.Complete());
  return c;
}

TEST(ConfigValidateCommon, EachRuleHasItsMessage) {
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    std::string name;
    std::function<void(v1::ClientCommonConfig&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"auth method", [](auto& c) { c.Auth.Method = "ldap"; }, "invalid auth method, optional values are [token oidc]"},
      {"auth scopes", [](auto& c) { c.Auth.AdditionalScopes = {"HeartBeats", "Logins", "Other"}; },
       "invalid auth additional scopes, optional values are [HeartBeats NewWorkConns]"},
      {"token and source",
       [](auto& c) {
         c.Auth.Token = "t";
         c.Auth.TokenSource = v1::ValueSource{"file", v1::FileSource{"/t"}};
       },
       "cannot specify both auth.token and auth.tokenSource"},
      {"bad token source",
       [](auto& c) {
         c.Auth.Method = "oidc";
         c.Auth.TokenSource = v1::ValueSource{"env", std::nullopt};
       },
       "invalid auth.tokenSource: unsupported value source type: env (only 'file' is supported)"},
      {"log level", [](auto& c) { c.Log.Level = "verbose"; },
       "invalid log level, optional values are [trace debug info warn error]"},
      {"admin tls without cert", [](auto& c) { c.WebServer.TLS = v1::TLSConfig{}; },
       "tls.certFile must be specified when tls is enabled"},
      {"admin tls without key",
       [](auto& c) {
         c.WebServer.TLS = v1::TLSConfig{};
         c.WebServer.TLS->CertFile = "c.pem";
         c.WebServer.Port = 70000;  // not checked while the TLS part fails
       },
       "tls.keyFile must be specified when tls is enabled"},
      {"admin port", [](auto& c) { c.WebServer.Port = 65536; }, "webServer.port: port number 65536 must be in the range 0..65535"},
      {"admin negative port", [](auto& c) { c.WebServer.Port = -1; }, "webServer.port: port number -1 must be in the range 0..65535"},
      {"heartbeat",
       [](auto& c) {
         c.Transport.HeartbeatInterval = 30;
         c.Transport.HeartbeatTimeout = 10;
       },
       "invalid transport.heartbeatTimeout, heartbeat timeout should not less than heartbeat interval"},
      {"heartbeat disabled",
       [](auto& c) {
         c.Transport.HeartbeatInterval = 30;
         c.Transport.HeartbeatTimeout = -1;
       },
       ""},
      {"protocol", [](auto& c) { c.Transport.Protocol = "udp"; },
       "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]"},
      {"include in an existing directory", [here](auto& c) { c.IncludeConfigFiles = {here + "/x.toml", "y.toml"}; }, ""},
      {"include in a missing directory", [](auto& c) { c.IncludeConfigFiles = {"/nonexistent-dir/x.toml"}; },
       "include: directory of /nonexistent-dir/x.toml not exist"},
      {"several failures are joined",
       [](auto& c) {
         c.Auth.Method = "x";
         c.Log.Level = "y";
         c.Transport.Protocol = "z";
       },
       "invalid auth method, optional values are [token oidc]\n"
       "invalid log level, optional values are [trace debug info warn error]\n"
       "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]"},
  };
  for (const auto& c : cases) {
    auto common = Completed();
    c.change(common);
    auto [warnings, err] = ValidateClientCommonConfig(common);
    EXPECT_TRUE(warnings.empty()) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.text(), c.want) << c.name;
    }
  }
}

TEST(ConfigValidateCommon, VirtualNetNeedsItsFeatureAndEndsValidationAtOnce) {
  featuregate::FeatureGate& gate = featuregate::DefaultFeatureGate();
  ASSERT_FALSE(gate.SetFromMap({{"VirtualNet", false}}));
  auto common = Completed();
  common.VirtualNet.Address = "100.86.0.1/24";
  common.Log.Level = "bogus";
  auto [w, err] = ValidateClientCommonConfig(common);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "VirtualNet feature is not enabled; enable it by setting the appropriate feature gate flag");

  ASSERT_FALSE(gate.SetFromMap({{"VirtualNet", true}}));
  auto [w2, err2] = ValidateClientCommonConfig(common);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.text(), "invalid log level, optional values are [trace debug info warn error]");
  ASSERT_FALSE(gate.SetFromMap({{"VirtualNet", false}}));
}

TEST(ConfigValidateCommon, TLSFilesWithTLSOffAreWarningsOnly) {
  auto common = Completed();
  common.Transport.TLS.Enable = false;
  common.Transport.TLS.CertFile = "c";
  common.Transport.TLS.TrustedCaFile = "ca";
  auto [warnings, err] = ValidateClientCommonConfig(common);
  EXPECT_FALSE(err);
  EXPECT_EQ(warnings, (Warnings{"transport.tls.certFile is invalid when transport.tls.enable is false",
                                "transport.tls.trustedCaFile is invalid when transport.tls.enable is false"}));
}

std::shared_ptr<v1::ProxyConfigurer> Proxy(const std::string& entry) {
  v1::TypedProxyConfig p;
  json::DecodeState st;
  auto v = json::Parse(entry);
  EXPECT_TRUE(v.ok()) << entry;
  Error err = v1::ReadJSON(*v, p, st);
  EXPECT_FALSE(err) << err.text();
  p.Complete("");
  return p.ProxyConfigurer;
}

TEST(ConfigValidateProxy, EachRuleHasItsMessage) {
  struct Case {
    std::string entry, want;
  } cases[] = {
      {R"({"type":"tcp","name":"a","localPort":22})", ""},
      {R"({"type":"tcp","localPort":22})", "name should not be empty"},
      {R"({"type":"tcp","name":"a","transport":{"proxyProtocolVersion":"v3"}})", "not support proxy protocol version: v3"},
      {R"({"type":"tcp","name":"a","transport":{"proxyProtocolVersion":"v2"}})", ""},
      {R"({"type":"tcp","name":"a","transport":{"bandwidthLimitMode":"both"}})",
       "bandwidth limit mode should be client or server"},
      {R"({"type":"tcp","name":"a","localPort":65536})",
       "localPort: localPort: port number 65536 must be in the range 0..65535"},
      {R"({"type":"tcp","name":"a","localPort":-5,"plugin":{"type":"http_proxy"}})", ""},
      {R"({"type":"tcp","name":"a","healthCheck":{"type":"udp"}})", "not support health check type: udp"},
      {R"({"type":"tcp","name":"a","healthCheck":{"type":"http"}})", "health check path should not be empty"},
      {R"({"type":"tcp","name":"a","plugin":{"type":"http2https"}})", "plugin http2https: localAddr is required"},
      {R"({"type":"tcp","name":"a","plugin":{"type":"https2http"}})", "plugin https2http: localAddr is required"},
      {R"({"type":"tcp","name":"a","plugin":{"type":"https2https"}})", "plugin https2https: localAddr is required"},
      {R"({"type":"tcp","name":"a","plugin":{"type":"tls2raw"}})", "plugin tls2raw: localAddr is required"},
      {R"({"type":"tcp","name":"a","plugin":{"type":"static_file"}})", "plugin static_file: localPath is required"},
      {R"({"type":"tcp","name":"a","plugin":{"type":"unix_domain_socket"}})",
       "plugin unix_domain_socket: unixPath is required"},
      {R"({"type":"tcp","name":"a","plugin":{"type":"socks5"}})", ""},
      {R"({"type":"http","name":"a"})", "subdomain and custom domains should not be both empty"},
      {R"({"type":"https","name":"a"})", "subdomain and custom domains should not be both empty"},
      {R"({"type":"http","name":"a","customDomains":["x.com"]})", ""},
      {R"({"type":"tcpmux","name":"a","subdomain":"s"})", "not support multiplexer: "},
      {R"({"type":"tcpmux","name":"a","multiplexer":"httpconnect"})",
       "subdomain and custom domains should not be both empty"},
      {R"({"type":"tcpmux","name":"a","subdomain":"s","multiplexer":"httpconnect"})", ""},
      {R"({"type":"udp","name":"a"})", ""},
      {R"({"type":"stcp","name":"a"})", ""},
      {R"({"type":"xtcp","name":"a"})", ""},
      {R"({"type":"sudp","name":"a"})", ""},
      {R"({"type":"tcp","name":"a","annotations":{"example.com/Owner":"x","ok":"y"}})", ""},
      {R"({"type":"tcp","name":"a","annotations":{"-bad":"x"}})",
       "annotation key -bad is invalid: name part must consist of alphanumeric characters, '-', '_' or '.', and must "
       "start and end with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for "
       "validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')"},
      {R"({"type":"tcp","name":"a","annotations":{"a/b/c":"x"}})",
       "annotation key a/b/c is invalid: a qualified name must consist of alphanumeric characters, '-', '_' or '.', "
       "and must start and end with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex "
       "used for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]') with an optional DNS subdomain prefix "
       "and '/' (e.g. 'example.com/MyName')"},
      {R"({"type":"tcp","name":"a","annotations":{"/x":"1","ex_ample.com/y":"2"}})",
       "annotation key /x is invalid: prefix part must be non-empty\n"
       "annotation key ex_ample.com/y is invalid: prefix part a lowercase RFC 1123 subdomain must consist of lower "
       "case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character (e.g. "
       "'example.com', regex used for validation is "
       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
  };
  for (const auto& c : cases) {
    auto p = Proxy(c.entry);
    ASSERT_NE(p, nullptr);
    Error err = ValidateProxyConfigurerForClient(*p);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.entry << ": " << err.text();
    } else {
      ASSERT_TRUE(err) << c.entry;
      EXPECT_EQ(err.text(), c.want) << c.entry;
    }
  }
}

TEST(ConfigValidateAnnotations, LengthRules) {
  std::string long_name(64, 'a');
  Error err = ValidateAnnotations({{long_name, "v"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "annotation key " + long_name + " is invalid: name part must be no more than 63 characters");
  EXPECT_FALSE(ValidateAnnotations({{std::string(63, 'a'), "v"}}));

  std::string long_prefix(254, 'a');
  err = ValidateAnnotations({{long_prefix + "/n", "v"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "annotation key " + long_prefix + "/n is invalid: prefix part must be no more than 253 characters");

  // Keys and values together may hold 256 KiB.
  EXPECT_FALSE(ValidateAnnotations({{"k", std::string(262144 - 1, 'v')}}));
  err = ValidateAnnotations({{"k", std::string(262144, 'v')}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "annotations size 262145 is larger than limit 262144");
}

TEST(ConfigValidateVisitor, EachRuleHasItsMessage) {
  struct Case {
    std::shared_ptr<v1::VisitorConfigurer> v;
    std::string want;
  };
  auto make = [](std::string kind, std::string name, std::string server, int port, std::string protocol = "") {
    auto v = v1::NewVisitorConfigurerByType(kind);
    auto& b = v->GetBaseConfig();
    b.Name = name;
    b.ServerName = server;
    b.BindPort = port;
    if (auto* x = dynamic_cast<v1::XTCPVisitorConfig*>(v.get())) x->Protocol = protocol;
    return v;
  };
  Case cases[] = {
      {make("stcp", "v", "p", 9000), ""},
      {make("sudp", "v", "p", -1), ""},
      {make("stcp", "", "p", 9000), "name is required"},
      {make("stcp", "v", "", 9000), "server name is required"},
      {make("stcp", "v", "p", 0), "bind port is required"},
      {make("xtcp", "v", "p", 1, "kcp"), ""},
      {make("xtcp", "v", "p", 1, "tcp"), "protocol should be kcp or quic"},
  };
  for (const auto& c : cases) {
    Error err = ValidateVisitorConfigurer(*c.v);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err.text(), c.want);
    }
  }
}

TEST(ConfigValidateAll, NamesTheFirstFailingProxyOrVisitor) {
  auto common = Completed();
  ProxyList proxies = {Proxy(R"({"type":"tcp","name":"ok"})"), Proxy(R"({"type":"http","name":"web"})"),
                       Proxy(R"({"type":"https","name":"web2"})")};
  auto [w, err] = ValidateAllClientConfig(&common, proxies, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "proxy web: subdomain and custom domains should not be both empty");

  VisitorList visitors = {v1::NewVisitorConfigurerByType("stcp")};
  visitors[0]->GetBaseConfig().Name = "v1";
  auto [w2, err2] = ValidateAllClientConfig(&common, {}, visitors);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.text(), "visitor v1: server name is required");

  common.Log.Level = "x";
  auto [w3, err3] = ValidateAllClientConfig(&common, proxies, visitors);
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3.text(), "invalid log level, optional values are [trace debug info warn error]");
}

}  // namespace
}  // namespace brindlow::config::validation
