#include "config/load.h"

#include <gtest/gtest.h>

#include "config/service_config.h"
#include "config/v1/client.h"

namespace brindlow::config {
namespace {

// The completed node of one text, as JSON with the records' keys.
std::string CompletedJSON(const std::string& text) {
  auto parsed = parseClientContent(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().text();
  if (!parsed) return "";
  serviceConfig node{parsed->cfg, parsed->proxyCfgs, parsed->visitorCfgs};
  return json::Marshal(node.ToClientConfig());
}

struct SameConfig {
  std::string name, toml, json, yaml;
};

TEST(ConfigLoadFormats, TheSameConfigurationInEveryFormatGivesEqualRecords) {
  const SameConfig cases[] = {
      {"empty", "", "{}", "# nothing but a comment\n"},
      {"client-wide settings",
       R"(serverAddr = "tunnel.example.com"
serverPort = 7443
user = "alice"
loginFailExit = false
udpPacketSize = 1400
start = ["a", "b"]
metadatas = { team = "ops" }
featureGates = { VirtualNet = true }

[auth]
method = "token"
token = "t0k"
additionalScopes = ["HeartBeats"]

[log]
level = "debug"
maxDays = 7

[webServer]
port = 7400
user = "admin"
password = "pw"

[transport]
protocol = "wss"
poolCount = 5
tcpMux = false
heartbeatInterval = 20
proxyURL = "http://proxy:3128"

[transport.tls]
enable = true
serverName = "tunnel.example.com"

[transport.quic]
maxIdleTimeout = 60
)",
       R"({
  "serverAddr": "tunnel.example.com", "serverPort": 7443, "user": "alice", "loginFailExit": false,
  "udpPacketSize": 1400, "start": ["a", "b"], "metadatas": {"team": "ops"}, "featureGates": {"VirtualNet": true},
  "auth": {"method": "token", "token": "t0k", "additionalScopes": ["HeartBeats"]},
  "log": {"level": "debug", "maxDays": 7},
  "webServer": {"port": 7400, "user": "admin", "password": "pw"},
  "transport": {"protocol": "wss", "poolCount": 5, "tcpMux": false, "heartbeatInterval": 20,
                "proxyURL": "http://proxy:3128",
                "tls": {"enable": true, "serverName": "tunnel.example.com"}, "quic": {"maxIdleTimeout": 60}}
})",
       R"(serverAddr: tunnel.example.com
serverPort: 7443
user: alice
loginFailExit: false
udpPacketSize: 1400
start: [a, b]
metadatas: {team: ops}
featureGates:
  VirtualNet: true
auth:
  method: token
  token: "t0k"
  additionalScopes:
    - HeartBeats
log: {level: debug, maxDays: 7}
webServer:
  port: 7400
  user: admin
  password: pw
transport:
  protocol: wss
  poolCount: 5
  tcpMux: false
  heartbeatInterval: 20
  proxyURL: "http://proxy:3128"
  tls:
    enable: true
    serverName: tunnel.example.com
  quic:
    maxIdleTimeout: 60
)"},
      {"proxies and visitors",
       R"(user = "bob"

[[proxies]]
name = "ssh"
type = "tcp"
localPort = 22
remotePort = 6000
transport.useEncryption = true
transport.bandwidthLimit = "1.5MB"
annotations = { "example.com/owner" = "bob" }

[[proxies]]
name = "web"
type = "http"
localPort = 8080
customDomains = ["www.example.com"]
locations = ["/", "/api"]
requestHeaders.set.x-from-where = "tunnel"
healthCheck.type = "http"
healthCheck.path = "/health"
healthCheck.httpHeaders = [{ name = "Host", value = "www.example.com" }]

[[proxies]]
name = "files"
type = "https"
subdomain = "files"
[proxies.plugin]
type = "https2http"
localAddr = "127.0.0.1:80"
crtPath = "/etc/c.crt"

[[visitors]]
name = "db"
type = "xtcp"
serverName = "postgres"
serverUser = "carol"
secretKey = "sk"
bindPort = 5432
fallbackTo = "db-stcp"
natTraversal.disableAssistedAddrs = true

[[visitors]]
name = "db-stcp"
type = "stcp"
serverName = "postgres"
secretKey = "sk"
bindPort = -1
)",
       R"({"user": "bob",
  "proxies": [
    {"name": "ssh", "type": "tcp", "localPort": 22, "remotePort": 6000,
     "transport": {"useEncryption": true, "bandwidthLimit": "1.5MB"},
     "annotations": {"example.com/owner": "bob"}},
    {"name": "web", "type": "http", "localPort": 8080, "customDomains": ["www.example.com"],
     "locations": ["/", "/api"], "requestHeaders": {"set": {"x-from-where": "tunnel"}},
     "healthCheck": {"type": "http", "path": "/health",
                     "httpHeaders": [{"name": "Host", "value": "www.example.com"}]}},
    {"name": "files", "type": "https", "subdomain": "files",
     "plugin": {"type": "https2http", "localAddr": "127.0.0.1:80", "crtPath": "/etc/c.crt"}}
  ],
  "visitors": [
    {"name": "db", "type": "xtcp", "serverName": "postgres", "serverUser": "carol", "secretKey": "sk",
     "bindPort": 5432, "fallbackTo": "db-stcp", "natTraversal": {"disableAssistedAddrs": true}},
    {"name": "db-stcp", "type": "stcp", "serverName": "postgres", "secretKey": "sk", "bindPort": -1}
  ]})",
       R"(user: bob
proxies:
  - name: ssh
    type: tcp
    localPort: 22
    remotePort: 6000
    transport: {useEncryption: true, bandwidthLimit: 1.5MB}
    annotations:
      example.com/owner: bob
  - name: web
    type: http
    localPort: 8080
    customDomains: [www.example.com]
    locations: [/, /api]
    requestHeaders:
      set:
        x-from-where: tunnel
    healthCheck:
      type: http
      path: /health
      httpHeaders:
        - {name: Host, value: www.example.com}
  - name: files
    type: https
    subdomain: files
    plugin:
      type: https2http
      localAddr: 127.0.0.1:80
      crtPath: /etc/c.crt
visitors:
  - name: db
    type: xtcp
    serverName: postgres
    serverUser: carol
    secretKey: sk
    bindPort: 5432
    fallbackTo: db-stcp
    natTraversal:
      disableAssistedAddrs: true
  - name: db-stcp
    type: stcp
    serverName: postgres
    secretKey: sk
    bindPort: -1
)"},
  };
  for (const auto& c : cases) {
    std::string from_toml = CompletedJSON(c.toml);
    ASSERT_FALSE(from_toml.empty()) << c.name;
    EXPECT_EQ(CompletedJSON(c.json), from_toml) << c.name << " (JSON)";
    EXPECT_EQ(CompletedJSON(c.yaml), from_toml) << c.name << " (YAML)";
  }
}

TEST(ConfigLoadFormats, TOMLTextsReadAsTOMLEvenWhenTheyAlsoLookLikeOtherFormats) {
  // Valid TOML always wins, so a TOML date becomes text rather than failing.
  auto v = ContentToValue("when = 1979-05-27T07:32:00Z\nlist = [1, 2.5, true]\n", true);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ((*v)["when"], "1979-05-27T07:32:00Z");
  EXPECT_EQ((*v)["list"], json::Value::parse("[1, 2.5, true]"));
}

TEST(ConfigLoadYAML, MergeKeysAndAnchorsAreResolved) {
  const std::string text = R"(.common: &common
  type: tcp
  localIP: 10.0.0.5
  transport:
    useEncryption: true
.extra: &extra
  localIP: 10.0.0.9
  remotePort: 7001
proxies:
  - <<: *common
    name: ssh
    localPort: 22
  - <<: [*extra, *common]
    name: rdp
    localPort: 3389
    remotePort: 7002
)";
  auto parsed = parseClientContent(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ASSERT_EQ(parsed->proxyCfgs.size(), 2u);
  auto* ssh = dynamic_cast<v1::TCPProxyConfig*>(parsed->proxyCfgs[0].get());
  auto* rdp = dynamic_cast<v1::TCPProxyConfig*>(parsed->proxyCfgs[1].get());
  ASSERT_NE(ssh, nullptr);
  ASSERT_NE(rdp, nullptr);
  EXPECT_EQ(ssh->Name, "ssh");
  EXPECT_EQ(ssh->LocalIP, "10.0.0.5");
  EXPECT_TRUE(ssh->Transport.UseEncryption);
  EXPECT_EQ(rdp->LocalIP, "10.0.0.9");  // the first merged mapping wins
  EXPECT_EQ(rdp->RemotePort, 7002);     // explicit keys win over merged ones
  EXPECT_TRUE(rdp->Transport.UseEncryption);
}

TEST(ConfigLoadYAML, DotKeysAreDroppedOnlyInStrictMode) {
  const std::string text = ".fragment: &f {a: 1}\nserverAddr: x\n";
  auto strict = ContentToValue(text, true);
  ASSERT_TRUE(strict.ok());
  EXPECT_FALSE(strict->contains(".fragment"));
  auto lenient = ContentToValue(text, false);
  ASSERT_TRUE(lenient.ok());
  EXPECT_TRUE(lenient->contains(".fragment"));
  // A dotted key below the top level is configuration like any other.
  v1::ClientConfig cfg;
  Error err = LoadConfigure("transport:\n  .x: 1\n", cfg, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: unknown field \".x\"");
}

TEST(ConfigLoadYAML, ScalarsResolveToJSONTypes) {
  struct Case {
    std::string yaml;
    json::Value want;
  } cases[] = {
      {"v: true", true},        {"v: False", false},    {"v: yes", true},
      {"v: off", false},        {"v: ~", nullptr},      {"v: null", nullptr},
      {"v:", nullptr},          {"v: 42", 42},          {"v: -7", -7},
      {"v: 0x1f", 31},          {"v: 0o17", 15},        {"v: 007", 7},
      {"v: 1.5", 1.5},          {"v: 1e3", 1000.0},     {"v: .5", 0.5},
      {"v: '42'", "42"},        {"v: \"true\"", "true"}, {"v: !!str 12", "12"},
      {"v: 1.2.3", "1.2.3"},    {"v: 0x", "0x"},        {"v: 18446744073709551615", 18446744073709551615ULL},
      {"v: 127.0.0.1:80", "127.0.0.1:80"},
      {"v: |\n  two\n  lines\n", "two\nlines\n"},
      {"v: [1, a, {b: c}]", json::Value::parse(R"([1,"a",{"b":"c"}])")},
      {"v: 99999999999999999999", 1e20},
  };
  for (const auto& c : cases) {
    auto v = YAMLToValue(c.yaml);
    ASSERT_TRUE(v.ok()) << c.yaml << ": " << v.error().text();
    EXPECT_EQ((*v)["v"], c.want) << c.yaml;
  }
}

TEST(ConfigLoadErrors, MessagesNameTheProblemAndWhere) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"yaml syntax", "serverAddr: x\n  bad: indent\n", "yaml: line 2, column 6: illegal map value"},
      {"yaml duplicate key", "serverAddr: a\nserverAddr: b\n", "yaml: line 2, column 1: key \"serverAddr\" already set in map"},
      {"yaml merge of a scalar", "a:\n  <<: 5\n", "yaml: line 2, column 3: map merge requires map or sequence of maps as the value"},
      {"yaml infinity", "udpPacketSize: .inf\n", "yaml: line 1, column 16: unsupported value: .inf"},
      {"toml syntax", "serverAddr = \"x\nserverPort = 1\n",
       "toml: line 1, column 16: Error while parsing string: unescaped control characters other than TAB (U+0009) "
       "are explicitly prohibited"},
      {"toml duplicate", "[log]\nlevel = \"a\"\n[log]\n",
       "toml: line 3, column 1: Error while parsing table header: cannot redefine existing table 'log'"},
      {"json syntax", "{\"serverAddr\": \"x\",}",
       "parse error at line 1, column 20: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"wrong type names the key", "serverPort: \"7000\"\n",
       "json: cannot unmarshal string into Go struct field ClientConfig.serverPort of type int"},
      {"nested wrong type", "{\"transport\": {\"tls\": {\"enable\": \"yes\"}}}",
       "json: cannot unmarshal string into Go struct field TLSClientConfig.transport.tls.enable of type bool"},
      {"unknown key", "[log]\nlevle = \"debug\"\n", "json: unknown field \"levle\""},
      {"not a mapping", "- a\n- b\n", "json: cannot unmarshal array into Go value of type v1.ClientConfig"},
  };
  for (const auto& c : cases) {
    v1::ClientConfig cfg;
    Error err = LoadConfigure(c.text, cfg, true);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
}

TEST(ConfigLoadLimits, HostileTextsFailCleanly) {
  struct Case {
    std::string name, text;
  } cases[] = {
      {"yaml flow nesting", "a: " + std::string(100000, '[')},
      {"yaml block nesting", [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "- ";
         return s + "x";
       }()},
      {"json nesting", std::string(100000, '[')},
      {"toml array nesting", "a = " + std::string(100000, '[')},
      {"yaml alias bomb",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"},
      {"yaml self alias", "a: &a [1, *a]\n"},
  };
  for (const auto& c : cases) {
    v1::ClientConfig cfg;
    Error err = LoadConfigure(c.text, cfg, true);
    EXPECT_TRUE(err) << c.name;
  }
  // Chains of dotted names deep enough to exhaust the TOML reader's stack.
  std::string chain = "a";
  for (int i = 0; i < 300000; ++i) chain += ".a";
  for (const std::string& text : {"[" + chain + "]\n", chain + " = 1\n", "x = 1\n" + chain + " = 1\n"}) {
    v1::ClientConfig cfg;
    Error err = LoadConfigure(text, cfg, true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("toml: line ", 0), 0u) << err.text();
    EXPECT_NE(err.text().find("too many dotted parts on one line"), std::string::npos) << err.text();
  }
  // The deepest nesting the limits allow (headers, keys, inline tables) is read.
  std::string header = "a", key = "b";
  for (int i = 0; i < 255; ++i) header += ".a", key += ".b";
  std::string inline_tables = key + " = ";
  for (int i = 0; i < 200; ++i) inline_tables += "{c = ";
  inline_tables += "1" + std::string(200, '}');
  auto deep = TOMLToValue("[" + header + "]\n" + inline_tables + "\n");
  ASSERT_TRUE(deep.ok()) << deep.error().text();
}

TEST(ConfigLoadLimits, AliasesOfALongScalarAreCappedByBytes) {
  // Few values but many bytes: one 1 MiB scalar repeated through aliases.
  auto repeated = [](int times) {
    std::string text = "a: &a " + std::string(1u << 20, 'x') + "\nb: [";
    for (int i = 0; i < times; ++i) text += "*a, ";
    return text + "]\n";
  };
  auto within = YAMLToValue(repeated(20));
  ASSERT_TRUE(within.ok()) << within.error().text();
  EXPECT_EQ((*within)["b"].size(), 20u);

  auto beyond = YAMLToValue(repeated(40));
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().text(), "yaml: the document expands to too many bytes");
}

}  // namespace
}  // namespace brindlow::config
