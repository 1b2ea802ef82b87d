// The server against the real tunnel client (service, control session, connector,
// tcp proxy) and against a hand-driven client, on loopback.
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "auth/auth_key.h"
#include "msg/frame.h"
#include "msg/io.h"
#include "net/pipe.h"
#include "net/layer/crypto_conn.h"
#include "net/tcp.h"
#include "ryxs/capability.h"
#include "ryxs/harness.h"
#include "support/co_assert.h"
#include "support/raw_websocket.h"
#include "support/run.h"
#include "support/test_data.h"
#include "support/client_hello_bytes.h"

namespace brindlow::ryxs {
namespace {

using brindlow::test::RunAsync;
using test::Harness;
using test::Transport;
using namespace std::chrono_literals;

// Every operand of a co_await is a named local: GCC 12 mishandles temporaries that
// live across one.
#define CO_SEND(conn, record)                                  \
  do {                                                         \
    auto send_ = test::Send(conn, msg::Message{record});       \
    const Error send_err_ = co_await std::move(send_);         \
    CO_ASSERT_FALSE(send_err_);                                \
  } while (0)
// The do/while makes the macro a single statement and gives its locals a scope of their own, so it
// can be used several times in one coroutine. It contains co_await, so it works in coroutines
// alone.
#define CO_READ_INTO(conn, record)                             \
  do {                                                         \
    auto read_ = msg::ReadMsgInto(conn, record);               \
    const Error read_err_ = co_await std::move(read_);         \
    CO_ASSERT_FALSE(read_err_);                                \
  } while (0)

// Real time, in seconds. Tests with a FakeClock can sign logins with it as well, because that
// clock starts from the system time when the fixture is built.
std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A remote port of 0 leaves the choice to the server; the test then learns the port from the
// proxy_started event. LocalIP and LocalPort name the service to which the client carries the
// data.
std::shared_ptr<const config::v1::ProxyConfigurer> TcpProxy(const std::string& name, std::uint16_t local_port,
                                                             bool encrypt, bool compress, int remote_port = 0) {
  auto c = std::make_shared<config::v1::TCPProxyConfig>();
  c->Name = name;
  c->Type = "tcp";
  c->LocalIP = "127.0.0.1";
  c->LocalPort = local_port;
  c->RemotePort = remote_port;
  c->Transport.UseEncryption = encrypt;
  c->Transport.UseCompression = compress;
  return c;
}

// Sends `payload` through the tunnel on `port` and returns what came back.
Awaitable<Result<std::string>> RoundTrip(std::uint16_t port, const std::string& payload) {
  auto user = co_await net::DialTcp("127.0.0.1", port);
  if (!user) co_return user.error();
  auto& c = *user.value();
  auto [wec, wn] = co_await asio::async_write(c, asio::buffer(payload), kUseTuple);
  if (wec) co_return Error::FromCode(wec);
  std::string back(payload.size(), '\0');
  // Reads exactly as many bytes as were sent. If the tunnel ends early, the error says how many
  // arrived, which tells a tunnel that never worked from one that broke on the way.
  auto [rec, rn] = co_await asio::async_read(c, asio::buffer(back), kUseTuple);
  c.Close();
  if (rec) co_return Error::Wrap("read " + std::to_string(rn) + " bytes", Error::FromCode(rec));
  co_return back;
}

// ------------------------------------------------------------ the real client

struct TunnelCase {
  Transport transport;
  bool encrypt;
  bool compress;
};

// GoogleTest finds this function by its name and prints the transport's name for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.transport.name; }

class Tunnel : public ::testing::TestWithParam<TunnelCase> {};

TEST_P(Tunnel, CarriesDataToTheLocalServiceAndBack) {
  const auto& p = GetParam();
  Harness h;
  // Client and server must agree on multiplexing, so the server takes the setting from the same
  // parameter that ClientConfig reads.
  h.cfg.Transport.TCPMux = p.transport.mux;
  h.StartServer();
  const auto echo_port = h.StartEcho();
  h.StartClient(h.ClientConfig(p.transport), {TcpProxy("echo", echo_port, p.encrypt, p.compress)});
  // Half compressible, half not, and bigger than one copy buffer and one Snappy chunk.
  const std::string payload = std::string(150000, 'a') + brindlow::test::PatternBytes(150000);
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto started = h.ProxyStarted("echo");
    const int remote = co_await std::move(started);
    CO_ASSERT_TRUE(remote > 0);
    // Two users one after the other: the second takes the refilled pool.
    for (int i = 0; i < 2; ++i) {
      auto back = co_await RoundTrip(static_cast<std::uint16_t>(remote), payload);
      CO_ASSERT_OK(back);
      // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print both 300000-byte
      // strings on a mismatch.
      EXPECT_TRUE(back.value() == payload) << "user " << i << " got different bytes";
    }
    EXPECT_EQ(h.server->ClientCount(), 1u);
    co_await h.Finish();
  }, 60s);
  // Finish has waited for the client's Run to return, so the result is there; a client that was
  // closed on purpose must report no error.
  ASSERT_TRUE(h.client_result.has_value());
  EXPECT_TRUE(h.client_result->ok()) << h.client_result->text();
}

// The inner braces hold name, protocol, TLS, marker byte and mux; the two values after them are
// encryption and compression. "tls_marker_mux" is thus tcp with TLS, marker and mux all on, and
// neither layer. The name also becomes the test's name, so it has to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Transports, Tunnel,
    ::testing::Values(TunnelCase{{"tcp", "tcp", false, false, false}, false, false},
                      TunnelCase{{"tcp_mux_encrypted", "tcp", false, false, true}, true, false},
                      TunnelCase{{"tcp_compressed", "tcp", false, false, false}, false, true},
                      TunnelCase{{"tcp_mux_encrypted_compressed", "tcp", false, false, true}, true, true},
                      TunnelCase{{"tls_marker_mux", "tcp", true, true, true}, false, false},
                      TunnelCase{{"tls_without_marker", "tcp", true, false, false}, true, true},
                      TunnelCase{{"websocket_mux", "websocket", false, false, true}, false, true},
                      TunnelCase{{"websocket_tls_marker", "websocket", true, true, false}, true, false},
                      TunnelCase{{"wss_mux", "wss", false, false, true}, true, true},
                      TunnelCase{{"wss", "wss", false, false, false}, false, false}),
    [](const auto& info) { return info.param.transport.name; });

TEST(TunnelLogin, RefusedLoginReachesTheClientAsItsError) {
  Harness h;
  h.StartServer();
  // No proxies are passed, since the login is refused before any could be registered. The wrong
  // token goes into the client's config and so into the key it sends; LoginFailExit then makes Run
  // return with the server's text wrapped in the client's own.
  h.StartClient(h.ClientConfig({"tcp_mux", "tcp", false, false, true}, "wrong-token"), {});
  RunAsync(h.io, [&]() -> Awaitable<void> {
    co_await h.client_done.WaitUncancellable();
    EXPECT_EQ(h.server->ClientCount(), 0u);
    co_await h.Finish();
  });
  ASSERT_TRUE(h.client_result.has_value());
  EXPECT_EQ(h.client_result->text(),
            "login to the server failed: authorization failed: the privilege key does not match the server's "
            "token. With loginFailExit enabled, no additional retries will be attempted");
}

TEST(TunnelLogin, ForcedTLSRefusesAPlainClient) {
  Harness h;
  // With Force set, a client that starts without TLS must fail to log in. The test checks that Run
  // ended with an error but not its text, and that the server counts no client.
  h.cfg.Transport.TLS.Force = true;
  h.StartServer();
  h.StartClient(h.ClientConfig({"tcp_mux", "tcp", false, false, true}), {});
  RunAsync(h.io, [&]() -> Awaitable<void> {
    co_await h.client_done.WaitUncancellable();
    co_await h.Finish();
  });
  ASSERT_TRUE(h.client_result.has_value());
  EXPECT_FALSE(h.client_result->ok());
  EXPECT_EQ(h.server->ClientCount(), 0u);
}

// ------------------------------------------------------------ a hand-driven client

// A logged-in raw session: the control stream encrypted as the client does it.
struct RawSession {
  std::shared_ptr<net::yamux::Session> mux;  // the session's own yamux session, when it rides one
  net::ConnPtr control;
  std::string run_id;

  // An empty run ID asks the server to choose one, and a given ID is how a client returns to its
  // session. The pool count tells the server how many work connections it may request in advance.
  static Awaitable<Result<RawSession>> Open(std::uint16_t port, std::string run_id = "", int pool_count = 0) {
    auto login = test::SignedLogin(Harness::kToken, NowUnix());
    login.RunID = std::move(run_id);
    login.PoolCount = pool_count;
    auto r = co_await test::LoginRaw(port, login);
    co_return Accepted(std::move(r));
  }

  // The login answer turned into a session: refused logins become their error text.
  static Result<RawSession> Accepted(Result<test::RawLogin> r) {
    if (!r) return r.error();
    if (!r->resp.Error.empty()) return Error::New(r->resp.Error);
    // The login and its answer travel in the clear; what follows on the control stream is
    // encrypted with the token. Wrapping the connection any earlier would garble the login
    // exchange, and without the wrapping no later control message could be read.
    auto enc = net::EncryptStream(std::move(r->conn), Harness::kToken);
    if (!enc) return enc.error();
    return RawSession{std::move(r->mux), std::move(enc).value(), r->resp.RunID};
  }

  // Reads control messages until one of type T (ReqWorkConn requests are skipped).
  template <class T>
  Awaitable<Result<T>> Next() {
    // Messages of other types are read and thrown away, whatever they are. A test that needs two
    // kinds must therefore wait for them in the order in which the server sends them.
    for (;;) {
      auto m = co_await msg::ReadMsg(*control);
      if (!m) co_return m.error();
      if (auto* t = std::get_if<T>(&m.value())) co_return *t;
    }
  }

  // Returns the next NewProxyResp on the stream without matching it to the request, so
  // registrations have to be made one at a time. Work connection requests that arrive in between
  // are lost to the caller.
  Awaitable<Result<msg::NewProxyResp>> Register(msg::NewProxy p) {
    auto send = test::Send(*control, msg::Message{p});
    const Error err = co_await std::move(send);
    if (err) co_return err;
    co_return co_await Next<msg::NewProxyResp>();
  }
};

msg::NewProxy TcpRequest(const std::string& name, int remote_port, const std::string& type = "tcp") {
  msg::NewProxy p;
  p.ProxyName = name;
  p.ProxyType = type;
  p.RemotePort = remote_port;
  return p;
}

// A port nobody listens on right now.
std::uint16_t FreePort(asio::io_context& io) {
  auto l = net::TcpListener::Listen(io.get_executor(), "127.0.0.1", 0);
  const auto port = l.value().Port();
  l.value().Close();
  return port;
}

// The hand-driven client speaks frames straight on the connection: no yamux.
class RawClient : public ::testing::Test {
 protected:
  // Without yamux each message stream is a TCP connection of its own, as LoginRaw expects. Tests
  // with capabilities set this back to true before they start the server.
  RawClient() { h.cfg.Transport.TCPMux = false; }
  FakeClock clock{std::chrono::system_clock::now()};  // for the tests that move time; outlives the server
  Harness h;
};

TEST_F(RawClient, LoginRefusalsAreAnsweredWithTheirTextThenClosed) {
  h.StartServer();
  struct Case {
    const char* name;
    msg::Login login;
    std::string want;
  };
  auto bad_key = test::SignedLogin("guess", NowUnix());
  // One hour back is beyond the 900 s that the server allows by default. The key is made for that
  // same old time, so it is valid and the clock check is what refuses the login.
  auto skewed = test::SignedLogin(Harness::kToken, NowUnix() - 3600);
  auto no_version = test::SignedLogin(Harness::kToken, NowUnix());
  no_version.Version.clear();
  const std::vector<Case> cases = {
      {"bad key", bad_key, "authorization failed: the privilege key does not match the server's token"},
      {"skewed timestamp", skewed,
       "authorization failed: the timestamp is too far from the server's clock (at most 900 s allowed)"},
      {"no version", no_version, "login refused: the client version is missing"},
  };
  RunAsync(h.io, [&]() -> Awaitable<void> {
    for (const auto& c : cases) {
      auto r = co_await test::LoginRaw(h.Port(), c.login);
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->resp.Error, c.want) << c.name;
      EXPECT_EQ(r->resp.RunID, "") << c.name;
      char b;
      // A refusal must also end the connection. Reading one more byte has to give a clean end of
      // stream; a connection left open would keep this read waiting.
      auto [ec, n] = co_await r->conn->async_read_some(asio::buffer(&b, 1), kUseTuple);
      EXPECT_EQ(ec, asio::error::eof) << c.name << ": the connection stays open after a refusal";
    }
    co_await h.Finish();
  });
}

TEST_F(RawClient, WithACapabilityKeyEveryLoginMustCarryAValidCapability) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  brindlow::test::TempDir dir;
  // The file ends in a line break while the capabilities are minted with the bare key. The "valid"
  // case passes only if the server leaves the line break out of the key.
  h.cfg.Auth.CapabilityKeyFile = dir.Write("capability.key", key + "\n");
  h.cfg.Transport.TCPMux = true;  // capabilities ask for it: each login rides a yamux session of its own
  h.clock = &clock;
  h.StartServer();
  const std::int64_t now = NowUnix();
  // Builds a login whose token key is right in each case, so the capability alone decides the
  // outcome. An empty string stands for a client that sends none.
  auto with = [&](std::string capability, std::string user = "demo") {
    auto login = test::SignedLogin(Harness::kToken, now);
    login.User = std::move(user);
    login.Credential = std::move(capability);
    return login;
  };
  const std::string good = MintCapability(key, "demo", now + 60);
  struct Case {
    const char* name;
    msg::Login login;
    std::string_view want;  // empty: logged in
  };
  // A capability is tied to the account it was minted for: the good one, made for "demo", is
  // invalid when "mallory" presents it. All of these run before the clock moves, so none of them
  // can fail by expiry.
  const std::vector<Case> before_expiry = {
      {"valid", with(good), ""},
      {"none", with(""), kCapabilityMissing},
      {"minted with another key", with(MintCapability("some other key of length", "demo", now + 60)),
       kCapabilityInvalid},
      {"another account's", with(good, "mallory"), kCapabilityInvalid},
  };
  RunAsync(h.io, [&]() -> Awaitable<void> {
    for (const auto& c : before_expiry) {
      auto r = co_await test::LoginRawMux(h.Port(), c.login);
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->resp.Error, c.want) << c.name;
      // A run ID is handed out exactly when the login succeeds: want is empty for success, and
      // then the ID must not be.
      EXPECT_EQ(r->resp.RunID.empty(), !c.want.empty()) << c.name;
      r->conn->Close();
    }
    // The server's clock decides expiry.
    clock.Advance(std::chrono::seconds(61));
    // The capability ends at now + 60 and the clock stands at about now + 61, so it has expired.
    // The login's own timestamp is then 61 s old, well within the 900 s of skew, and cannot be the
    // reason for the refusal.
    auto late = co_await test::LoginRawMux(h.Port(), with(good));
    CO_ASSERT_OK(late);
    EXPECT_EQ(late->resp.Error, kCapabilityExpired);
    co_await h.Finish();
  });
}

TEST_F(RawClient, AnUnreadableCapabilityKeyFileStopsTheStart) {
  h.cfg.Auth.CapabilityKeyFile = "/nonexistent/capability.key";
  h.cfg.Transport.TCPMux = true;
  try {
    // StartServer turns the error from Listen into a runtime_error, so a bad key file shows up
    // here and not at the first login. The text is compared by its beginning alone, because what
    // follows may depend on the system.
    h.StartServer();
    ADD_FAILURE() << "started without its capability key";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("auth.capabilityKeyFile: cannot read capability key file", 0), 0u)
        << e.what();
  }
}

TEST_F(RawClient, NewProxyIsRefusedWithAClearText) {
  const auto allowed = FreePort(h.io);
  // The list holds one single port, so "any port" requests and explicit ones compete for the same
  // number. This is what lets the last case run out of ports.
  h.cfg.AllowPorts = {PortRange{0, 0, allowed}};
  h.StartServer();
  // Adding 1 to 65535 would leave the range of ports and bring the "out of range" text instead of
  // "not allowed", so in that case the neighbour below is used.
  const int disallowed = allowed == 65535 ? 65534 : allowed + 1;
  struct Case {
    msg::NewProxy req;
    std::string want;  // empty: accepted
  };
  // The order counts: "ok" has to be accepted before its name and its port can be reported as
  // taken. All the requests go over one session, so each refusal must also leave the control
  // stream usable for the next one.
  const std::vector<Case> cases = {
      {TcpRequest("p1", disallowed), "port " + std::to_string(disallowed) + " is not allowed"},
      {TcpRequest("p2", 70000), "remote port out of range"},
      {TcpRequest("p3", 0, "ftp"), "proxy type [ftp] is not supported by this server"},
      {TcpRequest("p4", 0, "http"), "proxy type [http] is not served: the server has no vhostHTTPPort"},
      {TcpRequest("", allowed), "invalid proxy name"},
      {TcpRequest("ok", allowed), ""},
      {TcpRequest("ok", allowed), "proxy [ok] is already in use"},
      {TcpRequest("ok2", allowed), "port " + std::to_string(allowed) + " cannot be used"},  // taken by "ok"
      // Any port, but only from the list: its one port is taken.
      {TcpRequest("ok3", 0), "no free port among the allowed ports"},
  };
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto s = co_await RawSession::Open(h.Port());
    CO_ASSERT_OK(s);
    for (const auto& c : cases) {
      auto resp = co_await s->Register(c.req);
      CO_ASSERT_OK(resp);
      EXPECT_EQ(resp->ProxyName, c.req.ProxyName);
      if (c.want.empty()) {
        EXPECT_EQ(resp->Error, "") << c.req.ProxyName;
        // The address has no host part, just a colon and the port.
        EXPECT_EQ(resp->RemoteAddr, ":" + std::to_string(allowed));
      } else {
        // rfind with position 0 asks whether the text begins with want, so the server may add a
        // reason at the end.
        EXPECT_EQ(resp->Error.rfind(c.want, 0), 0u) << c.req.ProxyName << ": " << resp->Error;
      }
    }
    co_await h.Finish();
  });
}

TEST_F(RawClient, WorkConnectionForAnUnknownRunIdIsRefused) {
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto s = co_await RawSession::Open(h.Port());
    CO_ASSERT_OK(s);
    // The first round names a session that does not exist and must be answered with an error. The
    // second names the live session and must be accepted, which shows that the refusal depends on
    // the run ID and not on how the connection was made.
    for (const std::string& run_id : {std::string("not-a-session"), s->run_id}) {
      auto work = co_await net::DialTcp("127.0.0.1", h.Port());
      CO_ASSERT_OK(work);
      msg::NewWorkConn m;
      m.RunID = run_id;
      CO_SEND(*work.value(), m);
      if (run_id == s->run_id) {
        // Accepted into the pool: nothing is said until a user needs it.
        work.value()->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
        char b;
        auto [ec, n] = co_await work.value()->async_read_some(asio::buffer(&b, 1), kUseTuple);
        // Success shows as silence here: a refused work connection would bring an answer and a
        // closed one an end of stream, while a pooled one lets the 200 ms run out.
        EXPECT_EQ(ec, asio::error::timed_out);
      } else {
        msg::StartWorkConn answer;
        CO_READ_INTO(*work.value(), answer);
        EXPECT_EQ(answer.Error, "unknown run id");
      }
    }
    co_await h.Finish();
  });
}

TEST_F(RawClient, UserConnectionGetsAStartWorkConnNamingItsAddresses) {
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto s = co_await RawSession::Open(h.Port());
    CO_ASSERT_OK(s);
    auto resp = co_await s->Register(TcpRequest("web", 0));
    CO_ASSERT_OK(resp);
    auto started = h.ProxyStarted("web");
    const int remote = co_await std::move(started);
    auto user = co_await net::DialTcp("127.0.0.1", static_cast<std::uint16_t>(remote));
    CO_ASSERT_OK(user);
    // The pool is empty: the server asks for a work connection.
    auto req = co_await s->Next<msg::ReqWorkConn>();
    CO_ASSERT_OK(req);
    auto work = co_await net::DialTcp("127.0.0.1", h.Port());
    CO_ASSERT_OK(work);
    msg::NewWorkConn m;
    m.RunID = s->run_id;
    // The connection starts out like any other; this message with the run ID is what assigns it to
    // the session. The server then answers with StartWorkConn, since a user is already waiting.
    CO_SEND(*work.value(), m);
    msg::StartWorkConn start;
    CO_READ_INTO(*work.value(), start);
    EXPECT_EQ(start.ProxyName, "web");
    EXPECT_EQ(start.Error, "");
    EXPECT_EQ(start.SrcAddr, "127.0.0.1");
    // The source must be the user's end of the connection. The server sees the port that the
    // user's socket was given, so the expected value is read from that socket's local address.
    EXPECT_EQ(start.SrcPort, net::SplitHostPort(user.value()->LocalAddr().address)->second);
    EXPECT_EQ(start.DstAddr, "127.0.0.1");
    EXPECT_EQ(start.DstPort, remote);
    // No layers were asked for: the bytes pass as they are.
    const std::string hello = "hello";
    // From here on the work connection carries the user's bytes with no framing, so five bytes
    // written by the user must come out as the same five.
    auto [wec, wn] = co_await asio::async_write(*user.value(), asio::buffer(hello), kUseTuple);
    EXPECT_FALSE(wec);
    std::string got(hello.size(), '\0');
    auto [ec, n] = co_await asio::async_read(*work.value(), asio::buffer(got), kUseTuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, hello);
    user.value()->Close();
    work.value()->Close();
    co_await h.Finish();
  });
}

TEST_F(RawClient, LoginWithTheSameRunIdReplacesTheOldSessionAndFreesItsProxies) {
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto first = co_await RawSession::Open(h.Port(), "run-7");
    CO_ASSERT_OK(first);
    EXPECT_EQ(first->run_id, "run-7");
    // Registers the name in the first session so that the second has something to take over. If
    // the old session kept "web", the later registration would be refused as already in use.
    auto r1 = co_await first->Register(TcpRequest("web", 0));
    CO_ASSERT_OK(r1);
    CO_ASSERT_TRUE(r1->Error.empty());

    auto second = co_await RawSession::Open(h.Port(), "run-7");
    CO_ASSERT_OK(second);
    EXPECT_EQ(second->run_id, "run-7");
    // The old control stream ends...
    auto old = co_await first->Next<msg::Pong>();
    EXPECT_FALSE(old.ok());
    // ...and its proxy name is free for the new session at once.
    auto r2 = co_await second->Register(TcpRequest("web", 0));
    CO_ASSERT_OK(r2);
    EXPECT_EQ(r2->Error, "");
    // The new session takes the place of the old one, so the count stays at 1 although two logins
    // succeeded.
    EXPECT_EQ(h.server->ClientCount(), 1u);
    co_await h.Finish();
  });
}

TEST_F(RawClient, PingWithABadKeyGetsAPongWithAnError) {
  // With this scope the server checks the key of each ping; without it the bad ping would get a
  // Pong without an error.
  h.cfg.Auth.AdditionalScopes = {"HeartBeats"};
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto s = co_await RawSession::Open(h.Port());
    CO_ASSERT_OK(s);
    msg::Ping good;
    good.Timestamp = NowUnix();
    good.PrivilegeKey = auth::GetAuthKey(Harness::kToken, good.Timestamp);
    // The bad ping keeps the good timestamp, so the key alone can cause the refusal.
    msg::Ping bad = good;
    bad.PrivilegeKey = auth::GetAuthKey("guess", good.Timestamp);
    CO_SEND(*s->control, good);
    auto pong = co_await s->Next<msg::Pong>();
    CO_ASSERT_OK(pong);
    EXPECT_EQ(pong->Error, "");
    // The refusal comes as a Pong carrying an error text, over the control stream that also
    // answered the good ping.
    CO_SEND(*s->control, bad);
    pong = co_await s->Next<msg::Pong>();
    CO_ASSERT_OK(pong);
    EXPECT_EQ(pong->Error, "authorization failed: the privilege key does not match the server's token");
    co_await h.Finish();
  });
}

TEST_F(RawClient, SilentControlIsClosedAfterTheHeartbeatTimeout) {
  h.clock = &clock;
  h.cfg.Transport.HeartbeatTimeout = 30;
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto s = co_await RawSession::Open(h.Port());
    CO_ASSERT_OK(s);
    // The Pong shows that the control is up and has taken in a message before the clock starts to
    // move, so the silence is measured from a known point.
    CO_SEND(*s->control, msg::Ping{});
    auto first_pong = co_await s->Next<msg::Pong>();
    CO_ASSERT_OK(first_pong);
    // 29 s of silence keep the session; past 30 s it is closed.
    bool ended = false;
    auto ex = co_await asio::this_coro::executor;
    // The reader runs beside the test, because waiting for the end here would keep the clock from
    // being moved. It uses s and ended by reference, so both must stay alive until it is done.
    asio::co_spawn(ex, [&]() -> Awaitable<void> {
      auto m = co_await s->Next<msg::Pong>();
      EXPECT_FALSE(m.ok());
      ended = true;
    }, asio::detached);
    // The clock moves in steps of one second, and each post gives handlers woken by it a turn. One
    // jump of 29 s would leave out the checks the server makes on the way.
    for (int second = 1; second <= 29; ++second) {
      clock.Advance(1s);
      co_await asio::post(ex, asio::use_awaitable);
    }
    // Twenty more turns let a close that was wrongly started at 29 s reach the reader, so that the
    // check below would catch it.
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(ended) << "closed before the time-out";
    // The close may be noticed at a later check than the one at exactly 30 s, so the clock may run
    // on to 40 s. The loop stops as soon as the reader has seen the end.
    for (int second = 30; second <= 40 && !ended; ++second) {
      clock.Advance(1s);
      for (int i = 0; i < 50 && !ended; ++i) co_await asio::post(ex, asio::use_awaitable);
    }
    // The close itself is awaited: the stream reads its end.
    for (int i = 0; i < 1000 && !ended; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(ended);
    co_await h.Finish();
  });
}

TEST_F(RawClient, PoolIsFilledAsAskedUpToTheServersCap) {
  h.cfg.Transport.MaxPoolCount = 3;
  h.StartServer();
  struct Case {
    int pool_count;
    int want_requests;
  };
  // A pool of 2 gives 2 requests, 50 is cut to the cap of 3, and -5 counts as 0. The value comes
  // from the client, so the server has to bound it at both ends.
  const std::vector<Case> cases = {{0, 0}, {2, 2}, {3, 3}, {50, 3}, {-5, 0}};
  RunAsync(h.io, [&]() -> Awaitable<void> {
    for (const auto& c : cases) {
      auto s = co_await RawSession::Open(h.Port(), "", c.pool_count);
      CO_ASSERT_OK(s);
      // The requests are queued at login, before the answer to any later message.
      CO_SEND(*s->control, msg::Ping{});
      int requests = 0;
      // The Pong serves as a fence: the requests were queued ahead of it and the stream keeps its
      // order, so once it arrives there are no more requests to count. This avoids waiting for
      // some time to be sure that nothing else comes.
      for (;;) {
        auto m = co_await msg::ReadMsg(*s->control);
        CO_ASSERT_OK(m);
        if (std::holds_alternative<msg::Pong>(m.value())) break;
        if (std::holds_alternative<msg::ReqWorkConn>(m.value())) ++requests;
      }
      EXPECT_EQ(requests, c.want_requests) << "pool_count " << c.pool_count;
      s->control->Close();
    }
    co_await h.Finish();
  });
}

TEST_F(RawClient, EndOfTheControlClosesItsProxies) {
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto s = co_await RawSession::Open(h.Port());
    CO_ASSERT_OK(s);
    auto resp = co_await s->Register(TcpRequest("web", 0));
    CO_ASSERT_OK(resp);
    auto started = h.ProxyStarted("web");
    const int remote = co_await std::move(started);
    CO_ASSERT_TRUE(remote > 0);
    // The client goes without a word, as after a crash. The server must take this end of the
    // stream as the end of the session and release what the session held.
    s->control->Close();
    auto closed = h.NextEvent("proxy_closed", "web");
    // Waiting for the event comes before the dial below; otherwise the dial could reach the
    // listener while it is still being closed.
    const json::Value event = co_await std::move(closed);
    EXPECT_EQ(event["type"], "tcp");
    auto user = co_await net::DialTcp("127.0.0.1", static_cast<std::uint16_t>(remote));
    EXPECT_FALSE(user.ok()) << "the proxy port still accepts users";
    EXPECT_EQ(h.server->ClientCount(), 0u);
    co_await h.Finish();
  });
}

TEST_F(RawClient, CloseProxyFreesTheNameAndThePort) {
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto s = co_await RawSession::Open(h.Port());
    CO_ASSERT_OK(s);
    auto first = co_await s->Register(TcpRequest("web", 0));
    CO_ASSERT_OK(first);
    auto started = h.ProxyStarted("web");
    const int remote = co_await std::move(started);
    msg::CloseProxy close;
    close.ProxyName = "web";
    CO_SEND(*s->control, close);
    auto closed = h.NextEvent("proxy_closed", "web");
    // The test reads no direct answer to CloseProxy, so the event tells it that the name and the
    // port are free. Registering sooner could meet the old proxy still in place.
    co_await std::move(closed);
    // The same name on the same port again.
    auto again = co_await s->Register(TcpRequest("web", remote));
    CO_ASSERT_OK(again);
    EXPECT_EQ(again->Error, "");
    EXPECT_EQ(again->RemoteAddr, ":" + std::to_string(remote));
    co_await h.Finish();
  });
}

TEST_F(RawClient, UserIsDroppedWhenNoWorkConnectionComesInTime) {
  h.cfg.UserConnTimeout = 1;
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto s = co_await RawSession::Open(h.Port());
    CO_ASSERT_OK(s);
    auto resp = co_await s->Register(TcpRequest("web", 0));
    CO_ASSERT_OK(resp);
    auto started = h.ProxyStarted("web");
    const int remote = co_await std::move(started);
    auto user = co_await net::DialTcp("127.0.0.1", static_cast<std::uint16_t>(remote));
    CO_ASSERT_OK(user);
    // Reading the request proves that the server did ask for a work connection, so the end that
    // follows comes from the limit of 1 s and not from a failure to ask.
    auto req = co_await s->Next<msg::ReqWorkConn>();
    CO_ASSERT_OK(req);
    // Never answered: the user's connection ends instead of hanging.
    char b;
    auto [ec, n] = co_await user.value()->async_read_some(asio::buffer(&b, 1), kUseTuple);
    EXPECT_EQ(ec, asio::error::eof);
    co_await h.Finish();
  });
}

TEST_F(RawClient, ConnectionsThatSayNothingUsefulAreDroppedAfterTheLoginTimeout) {
  h.cfg.LoginTimeout = 1;
  h.StartServer();
  // Nothing at all, half a WebSocket request line, the TLS marker alone, half a frame.
  const std::vector<std::string> openings = {"", "GET /~!", "\x17", std::string("o\0\0\0", 4)};
  RunAsync(h.io, [&]() -> Awaitable<void> {
    std::vector<net::ConnPtr> conns;
    for (const auto& opening : openings) {
      auto c = co_await net::DialTcp("127.0.0.1", h.Port());
      CO_ASSERT_OK(c);
      if (!opening.empty()) {
        auto [wec, wn] = co_await asio::async_write(*c.value(), asio::buffer(opening), kUseTuple);
        CO_ASSERT_FALSE(wec);
      }
      conns.push_back(std::move(c).value());
    }
    // All the connections were opened before the first read, so their time limits run side by side
    // and the test takes about one second instead of four.
    for (std::size_t i = 0; i < conns.size(); ++i) {
      char b;
      auto [ec, n] = co_await conns[i]->async_read_some(asio::buffer(&b, 1), kUseTuple);
      // Either ending is right: closing a TCP socket that still holds unread bytes may send a
      // reset instead of a normal end.
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << "opening " << i << ": "
                                                                                 << ec.message();
    }
    co_await h.Finish();
  });
}

TEST_F(RawClient, ClientLimitRefusesNewClientsButNotAReturningOne) {
  h.cfg.MaxClients = 1;
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto first = co_await RawSession::Open(h.Port(), "one");
    CO_ASSERT_OK(first);
    auto second = co_await RawSession::Open(h.Port(), "two");
    CO_ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "login refused: the server has reached its client limit");
    // The limit of 1 is already reached, but this login replaces the session "one" and adds none,
    // so it must be let in where "two" was not.
    auto again = co_await RawSession::Open(h.Port(), "one");
    EXPECT_TRUE(again.ok());
    co_await h.Finish();
  });
}

TEST_F(RawClient, ServerSideBandwidthLimitHoldsDataBackUntilItsTokensAreDue) {
  h.clock = &clock;
  h.cfg.Transport.HeartbeatTimeout = 0;  // moving the clock must not end the session
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    // The pool count of 1 brings a request for a work connection right at login. Register skips it
    // while looking for its answer, so the request awaited further down is the one that the user
    // causes.
    auto s = co_await RawSession::Open(h.Port(), "", 1);
    CO_ASSERT_OK(s);
    auto p = TcpRequest("slow", 0);
    p.BandwidthLimit = "16KB";
    p.BandwidthLimitMode = "server";
    auto resp = co_await s->Register(p);
    CO_ASSERT_OK(resp);
    CO_ASSERT_TRUE(resp->Error.empty());
    auto bad = TcpRequest("bad", 0);
    // The unit is case-sensitive: "16KB" was accepted above, and "16kb" is refused with the
    // parser's text.
    bad.BandwidthLimit = "16kb";
    bad.BandwidthLimitMode = "server";
    auto refused = co_await s->Register(bad);
    CO_ASSERT_OK(refused);
    EXPECT_EQ(refused->Error, "bandwidth limit: unit not support");

    auto started = h.ProxyStarted("slow");
    const int remote = co_await std::move(started);
    auto user = co_await net::DialTcp("127.0.0.1", static_cast<std::uint16_t>(remote));
    CO_ASSERT_OK(user);
    auto req = co_await s->Next<msg::ReqWorkConn>();
    CO_ASSERT_OK(req);
    auto work = co_await net::DialTcp("127.0.0.1", h.Port());
    CO_ASSERT_OK(work);
    msg::NewWorkConn nw;
    nw.RunID = s->run_id;
    CO_SEND(*work.value(), nw);
    msg::StartWorkConn start;
    CO_READ_INTO(*work.value(), start);

    // 40 KiB from the client side: 16 KiB pass at once, the rest waits for the clock.
    const std::string payload = brindlow::test::PatternBytes(40 * 1024);
    auto [wec, wn] = co_await asio::async_write(*work.value(), asio::buffer(payload), kUseTuple);
    CO_ASSERT_FALSE(wec);
    std::string got(payload.size(), '\0');
    // This deadline runs on real time while the limiter runs on the fake clock. However slow the
    // machine is, the 300 ms add no tokens, so the rest of the payload stays held back.
    user.value()->SetReadDeadline(std::chrono::steady_clock::now() + 300ms);
    auto [rec, rn] = co_await asio::async_read(*user.value(), asio::buffer(got), kUseTuple);
    EXPECT_EQ(rec, asio::error::timed_out);
    // At least the first 16 KiB must have passed, and not the whole payload. The exact count is
    // left open.
    EXPECT_GE(rn, 16u * 1024);
    EXPECT_LT(rn, payload.size());
    // Takes the deadline off again; otherwise the next read would still be bound by the one that
    // has already run out.
    user.value()->SetReadDeadline({});
    // Two more seconds of tokens let the rest through.
    clock.Advance(3s);
    // Continues behind the rn bytes that have already arrived, so the comparison below covers the
    // whole payload. After 16 KiB there are 24 KiB left, which take 1.5 s at 16 KiB a second, and
    // the 3 s on the clock are more than enough.
    auto [rec2, rn2] = co_await asio::async_read(*user.value(), asio::buffer(got.data() + rn, got.size() - rn),
                                                  kUseTuple);
    EXPECT_FALSE(rec2);
    EXPECT_TRUE(got == payload);
    user.value()->Close();
    work.value()->Close();
    co_await h.Finish();
  });
}

// A masked client frame around `payload`.
std::string ClientFrame(unsigned char opcode, bool fin, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // The length has to fit the lower seven bits, and 126 and 127 announce a longer length field, so
  // payloads may have at most 125 bytes. A final ping frame with "ping" starts with 0x89 0x84: the
  // final bit with opcode 9, then the mask bit with length 4.
  f.push_back(static_cast<char>(0x80 | payload.size()));  // short frames only
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  // Byte i is combined with mask byte i modulo 4, so the receiver gets the payload back by
  // applying the same mask again.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
  return f;
}

TEST_F(RawClient, WebSocketTextFramesMayCarryAnyBytes) {
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto c = co_await net::DialTcp("127.0.0.1", h.Port());
    CO_ASSERT_OK(c);
    auto& conn = *c.value();
    const std::string upgrade =
        "GET /~!ryx HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // A login whose user name is not UTF-8, cut into a text frame, a ping and a
    // continuation: a general WebSocket server would drop the connection.
    auto login = test::SignedLogin(Harness::kToken, NowUnix());
    login.User = "\xff\xfe";
    std::string bytes = upgrade;
    // The encoder writes invalid UTF-8 as \ufffd escapes: put the raw bytes back.
    auto encoded = msg::EncodeFrame(msg::Message{login});
    const auto at = encoded.body.find("\\ufffd\\ufffd");
    CO_ASSERT_TRUE(at != std::string::npos);
    // The two escapes take 12 characters and the raw bytes 2, so the body gets 10 bytes shorter.
    // The header has to be encoded after this, from the new size, or the server would wait for
    // bytes that never come.
    encoded.body.replace(at, 12, "\xff\xfe");
    const auto header = msg::EncodeHeader(msg::kTypeLogin, encoded.body.size());
    const std::string frame = std::string(header.data(), header.size()) + encoded.body;
    // ClientFrame takes at most 125 bytes. A frame of 249 splits into 124 and 125, so staying
    // below 250 keeps both halves within that bound.
    CO_ASSERT_TRUE(frame.size() < 250);
    const std::size_t half = frame.size() / 2;
    // Opcode 1 without the final bit opens a text message and opcode 0 with it completes the
    // message. The ping goes in between, which WebSocket allows for control frames, so the server
    // has to answer it without losing the first half.
    bytes += ClientFrame(0x1, false, std::string_view(frame).substr(0, half));
    bytes += ClientFrame(0x9, true, "ping");
    bytes += ClientFrame(0x0, true, std::string_view(frame).substr(half));
    // The upgrade request and the frames leave in a single write, ahead of the server's answer.
    // Frame bytes that the server reads together with the request must therefore reach its
    // WebSocket layer and not be dropped.
    auto [wec, wn] = co_await asio::async_write(conn, asio::buffer(bytes), kUseTuple);
    CO_ASSERT_FALSE(wec);
    std::string head;
    char ch;
    // Reads one byte at a time so as to stop right behind the blank line; a larger read could take
    // in the start of the first frame, which ReadRawFrame needs.
    while (!head.ends_with("\r\n\r\n")) {
      auto [ec, n] = co_await conn.async_read_some(asio::buffer(&ch, 1), kUseTuple);
      CO_ASSERT_FALSE(ec);
      head.push_back(ch);
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    // The accept value is computed from the key in the request, so this fixed pair shows that the
    // server derived it the way WebSocket clients check it.
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    // The answer comes in binary frames; its bytes are one LoginResp frame.
    auto [server_side, reader] = net::Pipe(co_await asio::this_coro::executor);
    // The ping between the two halves is answered first, with its own payload.
    auto pong = co_await brindlow::test::ReadRawFrame(conn);
    CO_ASSERT_OK(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "ping");
    auto answer = co_await brindlow::test::ReadRawFrame(conn);
    CO_ASSERT_OK(answer);
    EXPECT_EQ(answer->opcode, 0x2);
    EXPECT_FALSE(answer->masked);
    // The frame's payload goes through a pipe so that the ordinary message reader can parse it,
    // just as it would from a connection.
    auto [pec, pn] = co_await asio::async_write(*server_side, asio::buffer(answer->payload), kUseTuple);
    CO_ASSERT_FALSE(pec);
    msg::LoginResp resp;
    CO_READ_INTO(*reader, resp);
    EXPECT_EQ(resp.Error, "");
    EXPECT_FALSE(resp.RunID.empty());
    conn.Close();
    co_await h.Finish();
  });
}

// ------------------------------------------------------------ routed proxies

// Reads from c until `marker` has arrived (or the stream ends).
Awaitable<std::string> ReadUntil(net::Conn& c, std::string marker) {
  // The marker is searched for in all that has arrived so far, so it is found even when it is
  // split between two reads. Bytes read behind it are returned too, which means that the caller
  // must not expect them on the connection later.
  std::string out;
  char buf[4096];
  while (out.find(marker) == std::string::npos) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

TEST(RoutedTunnel, HttpHttpsAndTcpmuxReachTheirServicesThroughTheRealClient) {
  Harness h;
  // A port of 0 makes the server choose a free one, while leaving the port unset would switch the
  // router off. The chosen numbers are read back from BoundPorts.
  h.cfg.VhostHTTPPort = 0;
  h.cfg.VhostHTTPSPort = 0;
  h.cfg.TCPMuxHTTPConnectPort = 0;
  h.cfg.SubDomainHost = "example.test";
  h.StartServer();
  const auto ports = h.server->BoundPorts();
  std::map<std::string, std::uint16_t> bound(ports.begin(), ports.end());
  // The main port and the three routers enabled above.
  ASSERT_EQ(bound.size(), 4u);
  for (const auto& [name, port] : bound) EXPECT_GT(port, 0) << name;

  const auto http_service = h.StartHttpService();
  const auto echo = h.StartEcho();
  auto web = std::make_shared<config::v1::HTTPProxyConfig>();
  web->Name = "web";
  web->Type = "http";
  web->LocalIP = "127.0.0.1";
  web->LocalPort = http_service;
  // Joined with the server's SubDomainHost this gives app.example.test, the host that the request
  // below asks for.
  web->SubDomain = "app";
  web->Transport.UseEncryption = true;
  auto secure = std::make_shared<config::v1::HTTPSProxyConfig>();
  secure->Name = "secure";
  secure->Type = "https";
  secure->LocalIP = "127.0.0.1";
  // The https proxy leads to the echo service and not to a TLS server: the ClientHello sent by the
  // user comes straight back, which shows that the server read the name from it and still passed
  // on each byte.
  secure->LocalPort = echo;
  secure->CustomDomains = {"secure.example.test"};
  auto db = std::make_shared<config::v1::TCPMuxProxyConfig>();
  db->Name = "db";
  db->Type = "tcpmux";
  db->Multiplexer = "httpconnect";
  db->LocalIP = "127.0.0.1";
  db->LocalPort = echo;
  db->CustomDomains = {"db.example.test"};
  db->Transport.UseCompression = true;
  h.StartClient(h.ClientConfig({"tcp_mux", "tcp", false, false, true}), {web, secure, db});

  RunAsync(h.io, [&]() -> Awaitable<void> {
    const std::vector<std::string> names = {"web", "secure", "db"};
    // Each proxy must be up before a user comes, or its name would not be routed yet. The names
    // are awaited in the order in which they were given to the client, because NextEvent drops the
    // lines it passes over.
    for (const auto& name : names) {
      auto started = h.ProxyStarted(name);
      const int port = co_await std::move(started);
      CO_ASSERT_TRUE(port > 0);
    }
    {  // http: routed by Host to the subdomain's proxy
      auto user = co_await net::DialTcp("127.0.0.1", bound["vhost_http_port"]);
      CO_ASSERT_OK(user);
      const std::string request = "GET / HTTP/1.1\r\nHost: app.example.test\r\nConnection: close\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(*user.value(), asio::buffer(request), kUseTuple);
      CO_ASSERT_FALSE(wec);
      const std::string marker = "host=app.example.test";
      auto read = ReadUntil(*user.value(), marker);
      const std::string answer = co_await std::move(read);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
      EXPECT_NE(answer.find("host=app.example.test"), std::string::npos) << answer;
    }
    {  // https: routed by the ClientHello's server name, bytes passed untouched
      auto user = co_await net::DialTcp("127.0.0.1", bound["vhost_https_port"]);
      CO_ASSERT_OK(user);
      const std::string hello = brindlow::test::RealClientHello("secure.example.test");
      auto [wec, wn] = co_await asio::async_write(*user.value(), asio::buffer(hello), kUseTuple);
      CO_ASSERT_FALSE(wec);
      std::string back(hello.size(), '\0');
      auto [rec, rn] = co_await asio::async_read(*user.value(), asio::buffer(back), kUseTuple);
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_TRUE(back == hello) << "the echo did not return the ClientHello";
    }
    {  // tcpmux: HTTP CONNECT by host, then a plain stream
      auto user = co_await net::DialTcp("127.0.0.1", bound["tcpmux_http_connect_port"]);
      CO_ASSERT_OK(user);
      const std::string connect = "CONNECT db.example.test:5432 HTTP/1.1\r\nHost: db.example.test:5432\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(*user.value(), asio::buffer(connect), kUseTuple);
      CO_ASSERT_FALSE(wec);
      const std::string blank_line = "\r\n\r\n";
      auto read = ReadUntil(*user.value(), blank_line);
      const std::string head = co_await std::move(read);
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
      // Sent after the answer to CONNECT has been read in full, so the bytes that come back are
      // the echo alone. They pass the compressed work connection in both directions.
      const std::string payload = brindlow::test::PatternBytes(50000);
      auto [w2, n2] = co_await asio::async_write(*user.value(), asio::buffer(payload), kUseTuple);
      CO_ASSERT_FALSE(w2);
      std::string back(payload.size(), '\0');
      auto [rec, rn] = co_await asio::async_read(*user.value(), asio::buffer(back), kUseTuple);
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_TRUE(back == payload);
    }
    co_await h.Finish();
  }, 60s);
}

TEST_F(RawClient, RoutedProxiesAreRefusedWithoutDomainsOrWithAClashingOne) {
  // The two routers are enabled but https is not, and no subdomain host is set; cases "c" and "f"
  // depend on what is missing here.
  h.cfg.VhostHTTPPort = 0;
  h.cfg.TCPMuxHTTPConnectPort = 0;
  h.StartServer();
  auto routed = [](const std::string& name, const std::string& type, std::vector<std::string> domains,
                   const std::string& subdomain = "", const std::string& mux = "") {
    msg::NewProxy p;
    p.ProxyName = name;
    p.ProxyType = type;
    p.CustomDomains = std::move(domains);
    p.SubDomain = subdomain;
    p.Multiplexer = mux;
    return p;
  };
  struct Case {
    msg::NewProxy req;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {routed("a", "http", {"www.example.test"}), ""},
      {routed("b", "http", {}), "a http proxy needs custom domains or a subdomain"},
      {routed("c", "http", {}, "app"), "subdomain is not supported because this server has no subdomain host"},
      {routed("d", "tcpmux", {"db.example.test"}, "", "socks"), "tcpmux multiplexer [socks] is not supported, only httpconnect"},
      {routed("e", "tcpmux", {"db.example.test"}, "", "httpconnect"), ""},
      {routed("f", "https", {"secure.example.test"}), "proxy type [https] is not served: the server has no vhostHTTPSPort"},
  };
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto s = co_await RawSession::Open(h.Port());
    CO_ASSERT_OK(s);
    for (const auto& c : cases) {
      auto resp = co_await s->Register(c.req);
      CO_ASSERT_OK(resp);
      EXPECT_EQ(resp->Error, c.want) << c.req.ProxyName;
    }
    // A second proxy on a domain that is taken fails at the route table and leaves
    // its name free.
    const auto taken = routed("g", "http", {"www.example.test"});
    const auto free_domain = routed("g", "http", {"other.example.test"});
    // The name "g" is new, so the domain held by "a" is what makes this fail. The retry uses the
    // same name with a free domain, and would be refused as in use if the failed attempt had left
    // the name behind.
    auto clash = co_await s->Register(taken);
    CO_ASSERT_OK(clash);
    EXPECT_FALSE(clash->Error.empty());
    auto retry = co_await s->Register(free_domain);
    CO_ASSERT_OK(retry);
    EXPECT_EQ(retry->Error, "");
    co_await h.Finish();
  });
}

// ------------------------------------------------------------ two accounts

// What a user of `host` gets through the HTTP router on `port` ("" when nothing
// came back within a few seconds).
Awaitable<std::string> GetThrough(std::uint16_t port, std::string host) {
  auto user = co_await net::DialTcp("127.0.0.1", port);
  if (!user) co_return "";
  auto& c = *user.value();
  // Bounds the whole exchange: a request routed to a session that never serves it comes back as a
  // short or empty answer, and the caller's check fails instead of hanging.
  c.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(c, asio::buffer(request), kUseTuple);
  if (wec) co_return "";
  std::string out;
  char buf[4096];
  // Reads until the end of the stream or the deadline, so an error page is returned in full and
  // can be shown in the failure text.
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

// A node that asks for run-time capabilities, shared by two accounts: alice runs
// the real client with a tcp tunnel and an http tunnel for her domain and every
// name under it; bob speaks the protocol by hand, over a yamux session of his own,
// and reaches for what is alice's.
class TwoAccounts : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

  TwoAccounts() {
    h.cfg.Auth.CapabilityKeyFile = dir.Write("capability.key", std::string(kKey) + "\n");
    h.cfg.VhostHTTPPort = 0;
    // Makes each account's own domain its name under localhost, such as bob.localhost, which is
    // what the refusals in these tests refer to.
    h.cfg.SubDomainHost = "localhost";
    h.cfg.UserConnTimeout = 2;  // a user routed to a session that never answers gives up soon
  }

  // The capability is minted for the same account that the login names, so these logins are valid
  // by themselves. Refusals in the tests are then about what the account reaches for.
  msg::Login LoginAs(const std::string& account, std::string run_id = "") {
    auto login = test::SignedLogin(Harness::kToken, NowUnix());
    login.User = account;
    login.Credential = MintCapability(kKey, account, NowUnix() + 600);
    login.RunID = std::move(run_id);
    return login;
  }

  void StartAlice() {
    // The server has to be running before ClientConfig is called, which reads its port, and before
    // BoundPorts can tell the port chosen for the HTTP router.
    h.StartServer();
    for (const auto& [name, port] : h.server->BoundPorts()) {
      if (name == "vhost_http_port") vhost_port = port;
    }
    auto common = h.ClientConfig({"tcp_mux", "tcp", false, false, true});
    common->User = "alice";
    common->RuntimeCapability = MintCapability(kKey, "alice", NowUnix() + 600);
    auto site = std::make_shared<config::v1::HTTPProxyConfig>();
    site->Name = "alice.site";
    site->Type = "http";
    site->LocalIP = "127.0.0.1";
    site->LocalPort = h.StartHttpService();
    // The exact name and the wildcard are both listed, since ExpectAliceServed asks for the domain
    // itself and for a name beneath it.
    site->CustomDomains = {"alice.localhost", "*.alice.localhost"};
    alice = h.StartClient(common, {TcpProxy("alice.web", h.StartEcho(), false, false), site});
  }

  // Waits for alice's tunnels; false when they did not start.
  Awaitable<bool> AliceStarted() {
    auto web = h.ProxyStarted("alice.web");
    alice_tcp_port = co_await std::move(web);
    auto site = h.ProxyStarted("alice.site");
    const int site_port = co_await std::move(site);
    // Read after both tunnels have started, when the login must be over. It is kept to be compared
    // later, so that a session that was replaced in the meantime is noticed.
    alice_run_id = alice->RunID();
    co_return alice_tcp_port > 0 && site_port > 0 && !alice_run_id.empty();
  }

  // Alice's session is the one she started, and her users reach her services.
  Awaitable<void> ExpectAliceServed() {
    // A client that had lost its session and logged in again might still serve its users;
    // comparing the run ID shows that it is the same session throughout.
    EXPECT_EQ(alice->RunID(), alice_run_id);
    const std::string payload = "for alice";
    auto round_trip = RoundTrip(static_cast<std::uint16_t>(alice_tcp_port), payload);
    auto echoed = co_await std::move(round_trip);
    EXPECT_TRUE(echoed.ok() && *echoed == payload) << (echoed.ok() ? *echoed : echoed.error().text());
    // The first host is covered by the exact domain and the second by the wildcard alone. The
    // service answers with the host it was asked for, so the answer proves which request reached
    // it.
    for (const std::string host : {"alice.localhost", "shop.alice.localhost"}) {
      auto get = GetThrough(vhost_port, host);
      const std::string answer = co_await std::move(get);
      EXPECT_NE(answer.find("host=" + host), std::string::npos) << host << " did not reach alice: " << answer;
    }
  }

  // Declared before the harness and so destroyed after it: the key file is there for as long as
  // the server lives.
  brindlow::test::TempDir dir;
  Harness h;
  std::shared_ptr<client::Service> alice;
  std::uint16_t vhost_port = 0;
  int alice_tcp_port = 0;
  std::string alice_run_id;
};

TEST_F(TwoAccounts, NamesAndDomainsOfOneAccountAreRefusedToAnother) {
  StartAlice();
  auto routed = [](const std::string& name, std::vector<std::string> domains, const std::string& subdomain = "") {
    msg::NewProxy p;
    p.ProxyName = name;
    p.ProxyType = "http";
    p.CustomDomains = std::move(domains);
    p.SubDomain = subdomain;
    return p;
  };
  const std::string others = "user [bob] may use only bob.localhost and the domains under it";
  struct Case {
    msg::NewProxy req;
    std::string want;  // empty: accepted
  };
  // The prefix includes the dot, so plain "bob" is refused too. In "bob.all" one foreign domain
  // refuses the whole proxy although bob.localhost is his, and "bob.site" can then still take that
  // domain. "bob.near" begins with his name but does not lie under his domain, and
  // "Blog.Bob.Localhost" shows that case does not matter.
  const std::vector<Case> cases = {
      {TcpRequest("alice.web2", 0), "proxy name [alice.web2] refused: the proxy names of user [bob] begin with \"bob.\""},
      {TcpRequest("web2", 0), "proxy name [web2] refused: the proxy names of user [bob] begin with \"bob.\""},
      {TcpRequest("bob", 0), "proxy name [bob] refused: the proxy names of user [bob] begin with \"bob.\""},
      // A name under alice's wildcard would win over it for that name.
      {routed("bob.shop", {"shop.alice.localhost"}), "domain [shop.alice.localhost] refused: " + others},
      {routed("bob.all", {"bob.localhost", "*.localhost"}), "domain [*.localhost] refused: " + others},
      {routed("bob.sub", {}, "alice"), "domain [alice.localhost] refused: " + others},
      {routed("bob.near", {"bobalice.localhost"}), "domain [bobalice.localhost] refused: " + others},
      // What is bob's own is his.
      {TcpRequest("bob.web", 0), ""},
      {routed("bob.site", {"bob.localhost", "*.bob.localhost"}), ""},
      {routed("bob.blog", {"Blog.Bob.Localhost"}), ""},
  };
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto started = AliceStarted();
    const bool alice_started = co_await std::move(started);
    CO_ASSERT_TRUE(alice_started);
    auto bob_login = co_await test::LoginRawMux(h.Port(), LoginAs("bob"));
    auto bob = RawSession::Accepted(std::move(bob_login));
    CO_ASSERT_OK(bob);
    for (const auto& c : cases) {
      auto resp = co_await bob->Register(c.req);
      CO_ASSERT_OK(resp);
      EXPECT_EQ(resp->Error, c.want) << c.req.ProxyName;
    }
    // Checked after all of bob's attempts, with his accepted proxies still in place, so a route of
    // his that caught a request for alice's hosts would show here.
    auto served = ExpectAliceServed();
    co_await std::move(served);
    bob->mux->Close();
    co_await h.Finish();
  }, 60s);
}

TEST_F(TwoAccounts, OneAccountCannotTakeOverAnothersSessionOrFeedItWorkConnections) {
  StartAlice();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto started = AliceStarted();
    const bool alice_started = co_await std::move(started);
    CO_ASSERT_TRUE(alice_started);
    // Bob logs in with alice's run ID: he gets a session of his own, hers stays.
    auto bob_login = co_await test::LoginRawMux(h.Port(), LoginAs("bob", alice_run_id));
    auto bob = RawSession::Accepted(std::move(bob_login));
    CO_ASSERT_OK(bob);
    // The login as such is valid, so it is not refused: the server ignores the requested ID and
    // gives bob a new one. Two clients are counted, which shows that alice's session was not
    // replaced.
    EXPECT_NE(bob->run_id, alice_run_id);
    EXPECT_FALSE(bob->run_id.empty());
    EXPECT_EQ(h.server->ClientCount(), 2u);

    // Work connections naming alice's run ID: over bob's yamux session, and over one
    // on which nobody logged in.
    auto stranger = co_await net::DialTcp("127.0.0.1", h.Port());
    CO_ASSERT_OK(stranger);
    auto no_login = net::yamux::Session::Client(std::move(stranger).value());
    // Bob's session belongs to a known user who is not alice, and the other belongs to nobody. The
    // same refusal is expected from both, so knowing the run ID is not enough to join a session.
    for (auto* mux : {bob->mux.get(), no_login.get()}) {
      auto work = co_await mux->OpenStream();
      CO_ASSERT_OK(work);
      msg::NewWorkConn m;
      m.RunID = alice_run_id;
      CO_SEND(*work.value(), m);
      // A connection taken into a pool hears nothing, so without a deadline this read would wait
      // on if the server wrongly accepted it. With one, that case becomes the read error checked
      // below.
      work.value()->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
      msg::StartWorkConn answer;
      auto read = msg::ReadMsgInto(*work.value(), answer);
      const Error read_err = co_await std::move(read);
      EXPECT_FALSE(read_err) << "the work connection was taken into alice's pool";
      EXPECT_EQ(answer.Error, "work connection refused: the run id is not a session of this connection's user");
    }
    // His yamux connection speaks for him alone, even with another account's capability.
    {
      auto stream = co_await bob->mux->OpenStream();
      CO_ASSERT_OK(stream);
      // Carol's login carries a capability made for her and would be good on a connection of its
      // own. What refuses it is that this yamux session already belongs to bob.
      CO_SEND(*stream.value(), LoginAs("carol"));
      msg::LoginResp resp;
      CO_READ_INTO(*stream.value(), resp);
      EXPECT_EQ(resp.Error, "login refused: this connection already carries the session of another user");
    }
    // Bob's own work connections are taken.
    {
      auto work = co_await bob->mux->OpenStream();
      CO_ASSERT_OK(work);
      msg::NewWorkConn m;
      // The same message over the same yamux session as before, now with bob's own run ID. Being
      // accepted here shows that the earlier refusal was about whose session was named.
      m.RunID = bob->run_id;
      CO_SEND(*work.value(), m);
      work.value()->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
      char b;
      auto [ec, n] = co_await work.value()->async_read_some(asio::buffer(&b, 1), kUseTuple);
      EXPECT_EQ(ec, asio::error::timed_out) << "pooled connections hear nothing until a user comes";
    }
    // Alice's users are served through work connections, so one from a stranger in her pool could
    // surface here as a wrong or missing answer.
    auto served = ExpectAliceServed();
    co_await std::move(served);
    bob->mux->Close();
    no_login->Close();
    co_await h.Finish();
  }, 60s);
}

}  // namespace
}  // namespace brindlow::ryxs
