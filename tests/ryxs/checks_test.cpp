// The server's pure rules: which transport a connection's first bytes announce,
// what a login must prove, and what a configuration file may say.
#include <limits>

#include <gtest/gtest.h>

#include "auth/auth_key.h"
#include "ryxs/config.h"
#include "ryxs/login_check.h"
#include "ryxs/transport_sniff.h"

namespace brindlow::ryxs {
namespace {

// Each row gives the bytes read so far plus the layers already peeled off the connection, and the
// lead that must follow. A head that could still grow into the upgrade request asks for more: "GET
// /~!" is a beginning of it, while "GET /index.html" already differs after the slash and counts as
// plain.
TEST(ClassifyLead, NamesTheTransportFromTheFirstBytes) {
  struct Case {
    const char* name;
    std::string head;
    // With this flag set the 0x17 marker is expected to be plain data, so TLS is not nested in
    // TLS, yet the upgrade request is still recognised. The WebSocket flag works the other way
    // round: it rules out a second upgrade but leaves the TLS marker in force.
    bool tls_seen;
    bool websocket_seen;
    Lead want;
  };
  // The login frame row passes its length because the literal holds NUL bytes, at which a plain C
  // string would end. It counts one type byte, eight length bytes with the value 2, and the
  // two-byte body "{}", which makes 11.
  const std::vector<Case> cases = {
      {"nothing yet", "", false, false, Lead::kNeedMore},
      {"marker", "\x17", false, false, Lead::kTlsMarker},
      {"marker then hello", "\x17\x16\x03\x01", false, false, Lead::kTlsMarker},
      {"hello without marker", "\x16\x03\x01\x02", false, false, Lead::kTls},
      {"login frame", std::string("o\0\0\0\0\0\0\0\x02{}", 11), false, false, Lead::kPlain},
      {"upgrade request", "GET /~!ryx HTTP/1.1\r\n", false, false, Lead::kWebSocket},
      {"upgrade with query", "GET /~!ryx?x=1 HTTP/1.1", false, false, Lead::kWebSocket},
      {"upgrade cut short", "GET /~!", false, false, Lead::kNeedMore},
      {"another path", "GET /index.html HTTP/1.1", false, false, Lead::kPlain},
      {"longer path with the prefix", "GET /~!ryxz HTTP/1.1", false, false, Lead::kPlain},
      {"marker inside TLS is not TLS again", "\x17", true, false, Lead::kPlain},
      {"websocket inside websocket", "GET /~!ryx HTTP/1.1", false, true, Lead::kPlain},
      {"websocket inside TLS (wss)", "GET /~!ryx HTTP/1.1", true, false, Lead::kWebSocket},
      {"TLS inside websocket", "\x17\x16", false, true, Lead::kTlsMarker},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyLead(c.head, c.tls_seen, c.websocket_seen), c.want) << c.name;
  }
}

class LoginRules : public ::testing::Test {
 protected:
  // A fixed time keeps the skew limits exact: kNow - 900 and kNow - 901 lie on either side of the
  // edge however slowly the test runs.
  static constexpr std::int64_t kNow = 1700000000;
  // Token, allowed skew and both scope checks switched off. GoogleTest builds a new fixture for
  // each test, so a test may change these rules without affecting the next one.
  AuthRules rules{"s3cret", std::chrono::seconds(900), false, false, {}};

  // The key is made from the same timestamp the message carries, so the result is consistent for
  // its token. A case that wants a mismatch has to change the timestamp or the key afterwards.
  msg::Login Login(std::int64_t ts, const std::string& token) {
    msg::Login l;
    l.Version = "1.4.1";
    l.Os = "linux";
    l.Arch = "amd64";
    l.Timestamp = ts;
    l.PrivilegeKey = auth::GetAuthKey(token, ts);
    return l;
  }
};

TEST_F(LoginRules, AcceptOnlyTheTokensKeyWithinTheSkew) {
  struct Case {
    const char* name;
    msg::Login login;
    std::string want;  // empty: accepted
  };
  // The key is made from the token and the timestamp alone, so clearing Version or Os leaves it
  // valid. The refusal of these two logins therefore comes from the missing field and not from the
  // key.
  auto no_version = Login(kNow, "s3cret");
  no_version.Version.clear();
  auto no_os = Login(kNow, "s3cret");
  no_os.Os.clear();
  // One character short but otherwise right: a comparison that stopped at the shorter length would
  // let it through.
  auto truncated_key = Login(kNow, "s3cret");
  truncated_key.PrivilegeKey.pop_back();
  // The timestamp moves by 1 s, well within the 900 s allowed, so the key is the one thing left
  // that can fail this login.
  auto key_for_other_time = Login(kNow, "s3cret");
  key_for_other_time.Timestamp = kNow + 1;
  const std::string bad_key = "authorization failed: the privilege key does not match the server's token";
  const std::string skewed = "authorization failed: the timestamp is too far from the server's clock (at most 900 s allowed)";
  const std::vector<Case> cases = {
      {"good key", Login(kNow, "s3cret"), ""},
      {"good key at the edge of the skew", Login(kNow - 900, "s3cret"), ""},
      {"good key from the future within the skew", Login(kNow + 900, "s3cret"), ""},
      {"another token", Login(kNow, "guess"), bad_key},
      {"key made for another timestamp", key_for_other_time, bad_key},
      {"truncated key", truncated_key, bad_key},
      {"skewed into the past", Login(kNow - 901, "s3cret"), skewed},
      {"skewed into the future", Login(kNow + 3600, "s3cret"), skewed},
      // The ends of the range must not overflow the difference (caught by UBSan).
      {"the oldest time stamp there is", Login(std::numeric_limits<std::int64_t>::min(), "s3cret"), skewed},
      {"the latest time stamp there is", Login(std::numeric_limits<std::int64_t>::max(), "s3cret"), skewed},
      {"no version", no_version, "login refused: the client version is missing"},
      {"no os", no_os, "login refused: the client os and arch are missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckLogin(c.login, rules, kNow).text(), c.want) << c.name;
  }
}

TEST_F(LoginRules, SkewCheckCanBeTurnedOffButTheKeyStillCounts) {
  // Zero means no skew check at all, not that no skew is tolerated: a login 100000 s old passes
  // with the right token, and the same login keyed with "guess" is still refused.
  rules.max_clock_skew = std::chrono::seconds(0);
  EXPECT_TRUE(CheckLogin(Login(kNow - 100000, "s3cret"), rules, kNow).ok());
  EXPECT_FALSE(CheckLogin(Login(kNow - 100000, "guess"), rules, kNow).ok());
}

TEST_F(LoginRules, WorkConnectionsAndPingsAreCheckedOnlyWithTheirScopes) {
  msg::NewWorkConn work;  // no key at all, as a client without the scope sends it
  msg::Ping ping;
  EXPECT_TRUE(CheckWorkConnKey(work, rules, kNow).ok());
  EXPECT_TRUE(CheckPingKey(ping, rules, kNow).ok());

  // The same two messages that passed a moment ago, still with empty keys, must now fail. After
  // that, a key over kNow is enough to make both pass.
  rules.check_work_conn = true;
  rules.check_ping = true;
  EXPECT_FALSE(CheckWorkConnKey(work, rules, kNow).ok());
  EXPECT_FALSE(CheckPingKey(ping, rules, kNow).ok());
  work.Timestamp = ping.Timestamp = kNow;
  work.PrivilegeKey = ping.PrivilegeKey = auth::GetAuthKey("s3cret", kNow);
  EXPECT_TRUE(CheckWorkConnKey(work, rules, kNow).ok());
  EXPECT_TRUE(CheckPingKey(ping, rules, kNow).ok());
}

// A client's own choice is refused when it is empty, 65 characters long, or holds a space or a
// line break. The server's own IDs are 32 characters long and must pass the same check, since
// clients send them back when they log in again.
TEST(RunID, ClientChosenIdsAreBoundedAndPlain) {
  EXPECT_TRUE(ValidRunID("a1b2-C_3"));
  EXPECT_FALSE(ValidRunID(""));
  EXPECT_FALSE(ValidRunID(std::string(65, 'a')));
  EXPECT_FALSE(ValidRunID("run id"));
  EXPECT_FALSE(ValidRunID("run\nid"));
  const auto a = NewRunID(), b = NewRunID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(ValidRunID(a));
  EXPECT_NE(a, b);
}

TEST(RunID, AClientResumesOnlyASessionOfItsOwnUser) {
  struct Case {
    const char* name;
    std::string requested;
    std::string user;
    // Three states matter here: no value means that no session holds the ID, an empty string means
    // a session without a user holds it, and a name is that session's user. Merging the first two
    // would let bob take over the session of a client that gave no user.
    std::optional<std::string_view> holder;  // the user of the session holding the ID
    bool kept;
  };
  const std::vector<Case> cases = {
      {"first login", "", "alice", std::nullopt, false},
      {"unusable id", "run id", "alice", std::nullopt, false},
      {"an id nobody holds", "r-1", "alice", std::nullopt, true},
      {"her own session", "r-1", "alice", "alice", true},
      {"a session without a user, by a client without one", "r-1", "", "", true},
      {"another user's session", "r-1", "bob", "alice", false},
      {"a session without a user, by a user", "r-1", "bob", "", false},
      {"a user's session, by a client without one", "r-1", "", "alice", false},
  };
  for (const auto& c : cases) {
    const std::string got = ChooseRunID(c.requested, c.user, c.holder);
    if (c.kept) {
      EXPECT_EQ(got, c.requested) << c.name;
    } else {
      // For the "first login" row the request is empty, so being different from it proves little;
      // the length of 32 shows that a generated ID came back.
      EXPECT_NE(got, c.requested) << c.name;
      EXPECT_EQ(got.size(), 32u) << c.name << ": not a new ID of ours";
    }
  }
}

TEST(ServerConfigFile, ReadsEverySectionFromTOML) {
  auto cfg = ParseServerConfig(R"(
bindAddr = "127.0.0.1"
bindPort = 0
vhostHTTPPort = 0
quicBindPort = 7443
subDomainHost = "example.test"
allowPorts = [{ start = 2000, end = 2010 }, { single = 3001 }]
maxClients = 5
loginTimeout = 3
sessionLoginTimeout = 4
[auth]
token = "s3cret"
additionalScopes = ["HeartBeats"]
[transport]
tcpMux = false
maxPoolCount = 2
[transport.tls]
force = true
[transport.quic]
maxIncomingStreams = 8
[log]
level = "debug"
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->BindAddr, "127.0.0.1");
  EXPECT_EQ(cfg->BindPort, 0);
  // The port is optional, and a written 0 is not the same as a missing line: vhostHTTPPort = 0
  // gives a value of 0, whereas vhostHTTPSPort, which the text leaves out, must stay without a
  // value.
  ASSERT_TRUE(cfg->VhostHTTPPort.has_value());
  EXPECT_EQ(*cfg->VhostHTTPPort, 0);
  EXPECT_FALSE(cfg->VhostHTTPSPort.has_value());
  EXPECT_EQ(cfg->Auth.Token, "s3cret");
  EXPECT_FALSE(cfg->Transport.TCPMux);
  EXPECT_EQ(cfg->Transport.MaxPoolCount, 2);
  EXPECT_TRUE(cfg->Transport.TLS.Force);
  EXPECT_EQ(cfg->QUICBindPort, 7443);
  EXPECT_EQ(cfg->Transport.QUIC.MaxIncomingStreams, 8);
  EXPECT_EQ(cfg->Transport.QUIC.MaxIdleTimeout, 30);  // untouched default
  EXPECT_EQ(cfg->Log.Level, "debug");
  EXPECT_EQ(cfg->MaxClients, 5);
  EXPECT_EQ(cfg->SessionLoginTimeout, 4);
  EXPECT_EQ(cfg->Transport.HeartbeatTimeout, 90);  // untouched default
  // Both ends of the range 2000 to 2010 belong to it, and 3001 stands alone. The ports next to
  // each edge, 1999, 2011, 3000 and 3002, must be refused.
  for (int port : {2000, 2005, 2010, 3001}) EXPECT_TRUE(cfg->PortAllowed(port)) << port;
  for (int port : {1999, 2011, 3000, 3002}) EXPECT_FALSE(cfg->PortAllowed(port)) << port;
}

TEST(ServerConfigFile, TheShippedExampleReadsAsTheDefaults) {
  auto cfg = LoadServerConfigFile(RYXS_EXAMPLE_CONFIG);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  // The example is compared with a default-constructed config instead of with literals, so
  // changing one of the compared defaults without updating the example file fails here.
  const ServerConfig defaults;
  EXPECT_EQ(cfg->BindAddr, defaults.BindAddr);
  EXPECT_EQ(cfg->BindPort, defaults.BindPort);
  EXPECT_EQ(cfg->MaxClients, defaults.MaxClients);
  EXPECT_EQ(cfg->MaxConnections, defaults.MaxConnections);
  EXPECT_EQ(cfg->LoginTimeout, defaults.LoginTimeout);
  EXPECT_EQ(cfg->SessionLoginTimeout, defaults.SessionLoginTimeout);
  EXPECT_EQ(cfg->MaxClockSkew, defaults.MaxClockSkew);
  EXPECT_EQ(cfg->UserConnTimeout, defaults.UserConnTimeout);
  EXPECT_EQ(cfg->Transport.TCPMux, defaults.Transport.TCPMux);
  EXPECT_EQ(cfg->Transport.MaxPoolCount, defaults.Transport.MaxPoolCount);
  EXPECT_EQ(cfg->Transport.HeartbeatTimeout, defaults.Transport.HeartbeatTimeout);
  EXPECT_EQ(cfg->Transport.TCPMuxKeepaliveInterval, defaults.Transport.TCPMuxKeepaliveInterval);
  EXPECT_EQ(cfg->Log.Level, defaults.Log.Level);
  EXPECT_FALSE(cfg->VhostHTTPPort.has_value());
}

TEST(ServerConfigFile, RefusesWhatItCannotHonour) {
  struct Case {
    const char* text;
    std::string want_part;
  };
  // Each text breaks one rule and is matched by a part of the error, which leaves the rest of the
  // wording free. The misspelt bindPrt row matters most to users: an unknown key is an error, so a
  // typing mistake cannot silently leave a default in force.
  const std::vector<Case> cases = {
      {"bindPort = 70000", "bindPort must be between 0 and 65535"},
      {"kcpBindPort = -1", "kcpBindPort must be between 0 and 65535"},
      {"bindPrt = 7000", "unknown field"},
      {"allowPorts = [{ start = 10, end = 5 }]", "allowPorts: bad range"},
      {"allowPorts = [{ single = 10, start = 1, end = 20 }]", "either single or start and end"},
      {"[transport]\nmaxPoolCount = 1000", "maxPoolCount must be between 0 and 100"},
      {"[transport.tls]\ncertFile = \"a.crt\"", "certFile and keyFile go together"},
      {"[auth]\nadditionalScopes = [\"Everything\"]", "unknown scope"},
      {"loginTimeout = 0", "loginTimeout must be at least 1 second"},
      {"[auth]\ncapabilityKeyFile = \"cap.key\"\n[transport]\ntcpMux = false",
       "auth.capabilityKeyFile needs transport.tcpMux"},
      {"sessionLoginTimeout = 0", "sessionLoginTimeout must be at least 1 second"},
      {"quicBindPort = 70000", "quicBindPort must be between 0 and 65535"},
      {"[transport.quic]\nmaxIdleTimeout = 0", "transport.quic"},
      {"[transport.quic]\nmaxIncomingStreams = 0", "transport.quic"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseServerConfig(c.text);
    // Stops at the first text that is wrongly accepted, because the line below reads cfg.error(),
    // which needs a failed result.
    ASSERT_FALSE(cfg.ok()) << c.text;
    EXPECT_NE(cfg.error().text().find(c.want_part), std::string::npos) << c.text << " -> " << cfg.error().text();
  }
}

}  // namespace
}  // namespace brindlow::ryxs
