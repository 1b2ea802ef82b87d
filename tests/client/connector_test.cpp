#include "client/connector.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client/test/transport_fixture.h"
#include "base/event.h"
#include "base/time.h"
#include "net/copy.h"
#include "net/quic/listener.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/yamux/session.h"
#include "net/proxy/peer_process.h"
#include "support/co_assert.h"
#include "support/raw_websocket.h"
#include "support/run.h"
#include "support/test_data.h"

namespace brindlow::client {
namespace {

using namespace asio::experimental::awaitable_operators;
using brindlow::test::RunAsync;
using test::Transport;

class ConnectorTest : public testing::Test {
 protected:
  template <class F>
  void Run(F&& f, std::chrono::seconds limit = std::chrono::seconds(60)) {
    RunAsync(io_, std::forward<F>(f), limit);
  }
  asio::io_context io_;
  test::TransportFixture fixture_;
};

// ------------------------------------------------------------ bytes on the wire

Awaitable<std::string> ReadExactly(net::Conn& conn, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(conn, asio::buffer(out), kUseTuple);
  out.resize(got);
  co_return out;
}

constexpr char kTlsHandshakeRecord = 0x16;

TEST_F(ConnectorTest, TlsMarkerByteThenTlsHandshake) {
  Run([&]() -> Awaitable<void> {
    auto listener = net::TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    struct Case {
      Transport t;
      std::string first_two;
    };
    for (const Case& c : {Case{{"marker", "tcp", true, true}, std::string("\x17\x16", 2)},
                          Case{{"no marker", "tcp", true, false}, std::string("\x16\x03", 2)},
                          // wss never sends the marker, whatever the setting says.
                          Case{{"wss", "wss", false, true}, std::string("\x16\x03", 2)}}) {
      SCOPED_TRACE(c.t.name);
      auto connector = NewConnector(Background(), fixture_.Config(c.t, listener->Port()));
      std::string seen;
      auto server = [&]() -> Awaitable<void> {
        auto conn = co_await listener->Accept();
        CO_ASSERT_OK(conn);
        seen = co_await ReadExactly(**conn, 2);
        (*conn)->Close();  // the handshake never completes
      };
      auto client = co_await (connector->Connect() && server());
      EXPECT_FALSE(client.ok());
      EXPECT_EQ(seen, c.first_two);
    }
  });
}

TEST_F(ConnectorTest, WssAsksForTheTunnelPathWithTheTlsServerName) {
  Run([&]() -> Awaitable<void> {
    auto listener = net::TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    const Transport wss{"wss", "wss", false, true};
    auto connector = NewConnector(Background(), fixture_.Config(wss, listener->Port()));
    std::string head;
    auto server = [&]() -> Awaitable<void> {
      auto conn = co_await listener->Accept();
      CO_ASSERT_OK(conn);
      net::TlsConn tls(std::move(conn).value(), fixture_.server_tls());
      CO_ASSERT_FALSE(co_await tls.ServerHandshake());
      auto h = co_await brindlow::test::RawAcceptWebSocket(tls);
      CO_ASSERT_OK(h);
      head = *h;
    };
    auto client = co_await (connector->Connect() && server());
    EXPECT_TRUE(client.ok()) << client.error().text();
    EXPECT_TRUE(head.starts_with("GET /~!ryx HTTP/1.1\r\n")) << head;
    EXPECT_EQ(brindlow::test::HeaderValue(head, "Host"), "brindlow.test");
    EXPECT_EQ(brindlow::test::HeaderValue(head, "Origin"), "http://brindlow.test");
  });
}

TEST_F(ConnectorTest, WebSocketCarriesMarkerThenTlsInsideFrames) {
  Run([&]() -> Awaitable<void> {
    auto listener = net::TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    const Transport t{"websocket+tls", "websocket", true, true};
    auto connector = NewConnector(Background(), fixture_.Config(t, listener->Port()));
    std::string head;
    std::vector<brindlow::test::RawFrame> frames;
    auto server = [&]() -> Awaitable<void> {
      auto conn = co_await listener->Accept();
      CO_ASSERT_OK(conn);
      auto h = co_await brindlow::test::RawAcceptWebSocket(**conn);
      CO_ASSERT_OK(h);
      head = *h;
      for (int i = 0; i < 2; ++i) {
        auto f = co_await brindlow::test::ReadRawFrame(**conn);
        CO_ASSERT_OK(f);
        frames.push_back(*f);
      }
      (*conn)->Close();
    };
    co_await (connector->Connect() && server());
    const std::string address = "127.0.0.1:" + std::to_string(listener->Port());
    EXPECT_TRUE(head.starts_with("GET /~!ryx HTTP/1.1\r\n")) << head;
    EXPECT_EQ(brindlow::test::HeaderValue(head, "Host"), address);
    EXPECT_EQ(brindlow::test::HeaderValue(head, "Origin"), "http://" + address);
    CO_ASSERT_TRUE(frames.size() == 2);
    EXPECT_EQ(frames[0].payload, "\x17");
    EXPECT_TRUE(frames[0].masked);
    CO_ASSERT_FALSE(frames[1].payload.empty());
    EXPECT_EQ(frames[1].payload[0], kTlsHandshakeRecord);
  });
}

// ------------------------------------------------------------ transport matrix

// Echoes everything back until the client's end.
Awaitable<void> Echo(net::ConnPtr conn) {
  co_await net::Copy(*conn, *conn);
  conn->Close();
}

Awaitable<void> Exchange(net::Conn& conn, std::size_t large) {
  // A login-sized message first, then a large transfer in both directions at once.
  const std::string login = R"({"version":"1.4.1","hostname":"","os":"linux","arch":"amd64","user":"",)"
                            R"("privilege_key":"0123456789abcdef0123456789abcdef","timestamp":1765800000,)"
                            R"("run_id":"","metas":null,"pool_count":1})";
  std::string reply(login.size(), '\0');
  co_await (asio::async_write(conn, asio::buffer(login), asio::use_awaitable) &&
            asio::async_read(conn, asio::buffer(reply), asio::use_awaitable));
  EXPECT_EQ(reply, login);

  const std::string data = brindlow::test::PatternBytes(large, 9);
  std::string back(data.size(), '\0');
  co_await (asio::async_write(conn, asio::buffer(data), asio::use_awaitable) &&
            asio::async_read(conn, asio::buffer(back), asio::use_awaitable));
  EXPECT_TRUE(back == data) << "large transfer came back different";
}

// The server side of one transport: its stack on the accepted connection, then with
// multiplexing a yamux server session whose first stream is echoed.
Awaitable<void> ServeEcho(test::TransportFixture& fixture, const Transport& t, net::ConnPtr accepted) {
  auto conn = co_await fixture.ServerStack(t, std::move(accepted));
  CO_ASSERT_OK(conn);
  if (!t.mux) {
    co_await Echo(std::move(conn).value());
    co_return;
  }
  auto session = net::yamux::Session::Server(std::move(conn).value());
  auto stream = co_await session->AcceptStream();
  CO_ASSERT_OK(stream);
  co_await Echo(std::move(stream).value());
  // Held until the client ends the session, so the echo's tail is not cut off.
  co_await session->Wait();
}

// A real proxy started for one test on a free port with its own configuration, and
// the transport.proxyURL that reaches it. tinyproxy asks for Basic credentials, so
// the ones in the URL must reach the handshake.
struct ProxyPeer {
  explicit ProxyPeer(const std::string& type) {
    const std::string p = std::to_string(port);
    if (type == "http") {
      const std::string conf = dir.Write("tinyproxy.conf", "Port " + p +
                                                               "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\n"
                                                               "MaxClients 20\nAllow 127.0.0.1\nBasicAuth alice s3cret\n");
      process = std::make_unique<brindlow::test::PeerProcess>(std::vector<std::string>{TINYPROXY_PATH, "-d", "-c", conf},
                                                              (dir.path() / "tinyproxy.log").string());
      url = "http://alice:s3cret@127.0.0.1:" + p;
    } else if (type == "socks5") {
      const std::string conf = dir.Write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + p +
                                                            "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                                            "user.privileged: root\nuser.unprivileged: nobody\n"
                                                            "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                                            "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n");
      process = std::make_unique<brindlow::test::PeerProcess>(
          std::vector<std::string>{DANTED_PATH, "-f", conf, "-p", (dir.path() / "danted.pid").string()},
          (dir.path() / "danted.log").string());
      url = "socks5://127.0.0.1:" + p;
    } else {
      throw std::invalid_argument("no proxy peer for type " + type);
    }
  }
  brindlow::test::PeerDir dir;
  std::uint16_t port = brindlow::test::FreePort();
  std::unique_ptr<brindlow::test::PeerProcess> process;
  std::string url;
};

class TransportMatrix : public ConnectorTest, public testing::WithParamInterface<Transport> {};

// Every connection of a row goes only to the proxy when one is set, so a tunnel that
// was not opened shows as a failed exchange.
TEST_P(TransportMatrix, LoginSizedExchangeAndLargeTransfer) {
  const Transport t = GetParam();
  std::unique_ptr<ProxyPeer> proxy;
  if (!t.proxy.empty()) {
    proxy = std::make_unique<ProxyPeer>(t.proxy);
    ASSERT_EQ(proxy->process->WaitListening(proxy->port), "");
  }
  // The large transfer is what finds lost or reordered bytes across windows, frames
  // and the proxies' own buffers.
  const std::size_t large = 64u << 20;
  Run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = net::TcpListener::Listen(ex, "127.0.0.1", 0);
    auto connector = NewConnector(Background(), fixture_.Config(t, listener->Port(), proxy ? proxy->url : ""));
    auto server = [&]() -> Awaitable<void> {
      auto accepted = co_await listener->Accept();
      CO_ASSERT_OK(accepted);
      co_await ServeEcho(fixture_, t, std::move(accepted).value());
    };
    auto client = [&]() -> Awaitable<void> {
      CO_ASSERT_FALSE(co_await connector->Open());
      auto conn = co_await connector->Connect();
      CO_ASSERT_OK(conn);
      co_await Exchange(**conn, large);
      co_await (*conn)->async_shutdown(kUseTuple);
      char b;
      co_await (*conn)->async_read_some(asio::buffer(&b, 1), kUseTuple);  // the echo's end
      (*conn)->Close();
      EXPECT_FALSE(connector->Close());  // ends the multiplexed session the server waits on
    };
    co_await (server() && client());
    EXPECT_FALSE(connector->Close());
  }, std::chrono::seconds(100));
  if (proxy && HasFailure()) ADD_FAILURE() << "proxy log:\n" << proxy->process->Log();
}

// A proxy that refuses the tunnel fails Connect with its status, and nothing
// reaches the server.
TEST_F(ConnectorTest, ProxyRefusalFailsConnect) {
  ProxyPeer proxy("http");
  ASSERT_EQ(proxy.process->WaitListening(proxy.port), "");
  const std::string wrong = "http://alice:wrong@127.0.0.1:" + std::to_string(proxy.port);
  Run([&]() -> Awaitable<void> {
    auto listener = net::TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    for (bool mux : {false, true}) {
      SCOPED_TRACE(mux ? "tcpMux" : "separate connections");
      auto connector = NewConnector(Background(), fixture_.Config({"tcp", "tcp", false, false, mux}, listener->Port(), wrong));
      Error err;
      if (mux) {
        err = co_await connector->Open();
      } else {
        auto conn = co_await connector->Connect();
        CO_ASSERT_FALSE(conn.ok());
        err = conn.error();
      }
      EXPECT_EQ(err.text(), "DialTcpByHttpProxy error, StatusCode [401]");
    }
    // The only connection the server ever sees is this one of ours.
    auto probe = net::DialTcp("127.0.0.1", listener->Port());
    auto [dialed, accepted] = co_await (std::move(probe) && listener->Accept());
    CO_ASSERT_OK(dialed);
    CO_ASSERT_OK(accepted);
    EXPECT_EQ((*accepted)->RemoteAddr(), (*dialed)->LocalAddr());
  });
}

std::vector<Transport> MatrixRows() {
  const Transport stacks[] = {{"tcp", "tcp", false, false},
                              {"tcp_tls", "tcp", true, false},
                              {"tcp_tls_first_byte", "tcp", true, true},
                              {"websocket", "websocket", false, false},
                              {"websocket_tls_first_byte", "websocket", true, true},
                              {"websocket_tls", "websocket", true, false},
                              {"wss", "wss", false, false}};
  std::vector<Transport> rows;
  for (bool mux : {false, true}) {
    for (Transport t : stacks) {
      t.mux = mux;
      if (mux) t.name += "_mux";
      rows.push_back(t);
      for (const char* proxy : {"http", "socks5"}) {
        Transport p = t;
        p.proxy = proxy;
        p.name += std::string("_via_") + proxy;
        rows.push_back(p);
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportMatrix, testing::ValuesIn(MatrixRows()),
                         [](const testing::TestParamInfo<Transport>& info) { return info.param.name; });

// ------------------------------------------------------------ set-up time limit

// A server, or a proxy, that accepts and then never says a word: a stopped server
// behind a listening port, a captive portal, a wrong port. The whole set-up of the
// connection (proxy handshake, TLS, WebSocket upgrade, multiplexer) must give up
// after transport.dialServerTimeout, naming the step it was waiting in.
struct SilentCase {
  std::string name;
  Transport t;
  // "" no proxy; "http", "socks5", "ntlm": the silent listener is the proxy;
  // "tinyproxy", "dante": a real proxy opens the tunnel to the silent server.
  std::string proxy;
  std::string stuck_at;  // the dial step that waits for an answer
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentPeer : public ConnectorTest, public testing::WithParamInterface<SilentCase> {};

TEST_P(SilentPeer, SetUpFailsAfterTheDialTimeoutAndLeavesNoConnection) {
  const SilentCase& c = GetParam();
  std::unique_ptr<ProxyPeer> peer;
  if (c.proxy == "tinyproxy" || c.proxy == "dante") {
    peer = std::make_unique<ProxyPeer>(c.proxy == "tinyproxy" ? "http" : "socks5");
    ASSERT_EQ(peer->process->WaitListening(peer->port), "");
  }
  Run([&]() -> Awaitable<void> {
    auto silent = net::TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    const std::uint16_t port = silent->Port();
    std::string proxy_url;
    if (peer) proxy_url = peer->url;
    else if (!c.proxy.empty()) proxy_url = c.proxy + "://127.0.0.1:" + std::to_string(port);
    auto cfg = fixture_.Config(c.t, port, proxy_url);
    cfg.Transport.DialServerTimeout = 1;
    auto connector = NewConnector(Background(), cfg);

    // What a login does first; an unbounded step fails the row here instead of
    // hanging the whole test.
    auto set_up = [&]() -> Awaitable<Error> {
      if (Error err = co_await connector->Open()) co_return err;
      auto conn = co_await connector->Connect();
      co_return conn.ok() ? Error::New("connected to a server that never answered") : conn.error();
    };
    auto [err, accepted] = co_await (with_timeout(set_up(), std::chrono::seconds(8)) && silent->Accept());
    EXPECT_EQ(err.text(), "dial 127.0.0.1:" + std::to_string(port) + ": the " + c.stuck_at +
                              " step did not finish within 1s: i/o timeout");
    EXPECT_TRUE(err.Is(errkind::kTimeout)) << err.text();
    (void)connector->Close();

    // The attempt's connection is closed, not left open until the peer gives up:
    // past what the client sent comes its end.
    CO_ASSERT_OK(accepted);
    (*accepted)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ErrorCode ec;
    std::array<char, 4096> sent;
    while (!ec) std::tie(ec, std::ignore) = co_await (*accepted)->async_read_some(asio::buffer(sent), kUseTuple);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  });
  if (peer && HasFailure()) ADD_FAILURE() << "proxy log:\n" << peer->process->Log();
}

std::vector<SilentCase> SilentRows() {
  const Transport tls{"tls", "tcp", true, false, false};
  const Transport tls_mux{"tls_mux", "tcp", true, true, true};  // the defaults
  return {
      {"tls", tls, "", "tls"},
      {"tls_mux", tls_mux, "", "tls"},
      {"websocket", {"websocket", "websocket", false, false, false}, "", "websocket"},
      {"websocket_mux", {"websocket_mux", "websocket", false, false, true}, "", "websocket"},
      {"websocket_tls_mux", {"websocket_tls_mux", "websocket", true, true, true}, "", "websocket"},
      {"wss", {"wss", "wss", false, false, false}, "", "tls"},
      {"wss_mux", {"wss_mux", "wss", false, false, true}, "", "tls"},
      {"silent_http_proxy", tls_mux, "http", "proxy-http"},
      {"silent_socks5_proxy", tls_mux, "socks5", "proxy-socks5"},
      {"silent_ntlm_proxy", tls_mux, "ntlm", "proxy-ntlm"},
      {"tinyproxy_to_silent_server", tls_mux, "tinyproxy", "tls"},
      {"dante_to_silent_server", {"wss", "wss", false, false, false}, "dante", "tls"},
  };
}

INSTANTIATE_TEST_SUITE_P(SetUpLimit, SilentPeer, testing::ValuesIn(SilentRows()),
                         [](const testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

// The multiplexer's first stream, the control connection of a login, is part of the
// set-up too: a session that never gives one fails within the same limit.
TEST_F(ConnectorTest, FirstStreamThatNeverOpensFailsWithinTheDialTimeout) {
  struct StuckMux : MuxSession {
    explicit StuckMux(net::ConnPtr c) : conn(std::move(c)) {}
    Awaitable<Result<net::ConnPtr>> OpenStream() override {
      auto never = std::make_shared<Event>();
      co_await never->Wait();
      co_return Error::New("the stream wait ended");
    }
    void Close() override { conn->Close(); }
    net::ConnPtr conn;
  };
  Run([&]() -> Awaitable<void> {
    auto listener = net::TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    auto cfg = fixture_.Config({"tcp_mux", "tcp", false, false, true}, listener->Port());
    cfg.Transport.DialServerTimeout = 1;
    auto connector = NewConnector(Background(), cfg, [](const ContextPtr&, net::ConnPtr conn, const auto&) {
      return Result<std::unique_ptr<MuxSession>>(std::unique_ptr<MuxSession>(std::make_unique<StuckMux>(std::move(conn))));
    });
    auto [opened, accepted] = co_await (connector->Open() && listener->Accept());
    CO_ASSERT_FALSE(opened);
    auto first = co_await with_timeout(connector->Connect(), std::chrono::seconds(8));
    CO_ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().text(), "dial 127.0.0.1:" + std::to_string(listener->Port()) +
                                        ": the first stream did not open within 1s: i/o timeout");
    EXPECT_FALSE(connector->Close());
  });
}

// ------------------------------------------------------------ connector life cycle

TEST_F(ConnectorTest, QuicCarriesEveryConnectionAsAStreamOfOneConnection) {
  Run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_tls = net::quic::NewServerTls(fixture_.cert_file(), fixture_.key_file(), "");
    CO_ASSERT_OK(server_tls);
    auto listener = net::quic::Listener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0}, *server_tls, {});
    CO_ASSERT_OK(listener);
    struct Case {
      const char* name;
      bool tls_enable;  // the CA file of the configuration counts only then
      const char* want_error;
    };
    for (const Case& c : {Case{"tls.enable: the configured CA", true, ""},
                          Case{"tls.enable off: the system roots, which do not know the server", false,
                               "certificate verification failed"}}) {
      SCOPED_TRACE(c.name);
      auto connector = NewConnector(Background(), fixture_.Config({"quic", "QUIC", c.tls_enable}, (*listener)->Port()));
      auto opened = co_await connector->Open();
      if (*c.want_error != '\0') {
        EXPECT_NE(opened.text().find(c.want_error), std::string::npos) << opened.text();
        continue;
      }
      CO_ASSERT_TRUE(opened.ok());
      std::vector<net::ConnPtr> conns;
      for (int i = 0; i < 3; ++i) {
        auto conn = co_await connector->Connect();
        CO_ASSERT_OK(conn);
        co_await asio::async_write(**conn, asio::buffer(std::to_string(i)), asio::use_awaitable);
        conns.push_back(std::move(conn).value());
      }
      auto server = co_await (*listener)->Accept();
      CO_ASSERT_OK(server);
      std::string got;
      for (int i = 0; i < 3; ++i) {
        auto stream = co_await (*server)->AcceptStream();
        CO_ASSERT_OK(stream);
        got += co_await ReadExactly(**stream, 1);
      }
      EXPECT_EQ(got, "012");
      EXPECT_EQ((*listener)->NumConnections(), 1u) << "three connections, one QUIC connection";

      EXPECT_FALSE(connector->Close());
      EXPECT_FALSE(connector->Close());
      for (int i = 0; i < 500 && !(*server)->IsClosed(); ++i) co_await Sleep(std::chrono::milliseconds(10));
      CO_ASSERT_TRUE((*server)->IsClosed());
      const auto why = (*server)->CloseError().text();
      EXPECT_NE(why.find("application error 0"), std::string::npos) << why;
    }
  });
}

// A multiplexer stand-in: it keeps the one connection it was given and counts what
// the connector asks of it.
struct FakeMux : MuxSession {
  explicit FakeMux(net::ConnPtr c) : conn(std::move(c)) {}
  Awaitable<Result<net::ConnPtr>> OpenStream() override {
    ++opened;
    co_return Error::New("fake stream " + std::to_string(opened));
  }
  void Close() override {
    ++closes;
    conn->Close();
  }
  net::ConnPtr conn;
  int opened = 0;
  int closes = 0;
};

TEST_F(ConnectorTest, MultiplexedSessionIsOpenedOnceUsedForEveryConnectAndClosedOnce) {
  Run([&]() -> Awaitable<void> {
    auto listener = net::TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    auto cfg = fixture_.Config({"tcp", "tcp", false, false}, listener->Port());
    cfg.Transport.TCPMux = true;
    FakeMux* mux = nullptr;
    int sessions = 0;
    auto connector = NewConnector(Background(), cfg, [&](const ContextPtr&, net::ConnPtr conn, const auto&) {
      ++sessions;
      auto m = std::make_unique<FakeMux>(std::move(conn));
      mux = m.get();
      return Result<std::unique_ptr<MuxSession>>(std::unique_ptr<MuxSession>(std::move(m)));
    });
    auto [opened, accepted] = co_await (connector->Open() && listener->Accept());
    CO_ASSERT_FALSE(opened);
    CO_ASSERT_OK(accepted);
    CO_ASSERT_TRUE(mux != nullptr);
    EXPECT_EQ(mux->conn->RemoteAddr(), (*accepted)->LocalAddr());  // the session rides the dialled connection

    for (int i = 1; i <= 3; ++i) {
      auto c = co_await connector->Connect();
      EXPECT_EQ(c.error().text(), "fake stream " + std::to_string(i));
    }
    EXPECT_EQ(sessions, 1);
    EXPECT_FALSE(connector->Close());
    EXPECT_FALSE(connector->Close());
    EXPECT_EQ(mux->closes, 1);
    char b;
    auto [ec, n] = co_await (*accepted)->async_read_some(asio::buffer(&b, 1), kUseTuple);
    EXPECT_EQ(ec, asio::error::eof);
  });
}

// The default multiplexer: the control connection and three work connections are
// four streams of the one TCP connection Open dialled. Were Connect to dial again,
// the streams would never reach the server's session and the test would time out.
TEST_F(ConnectorTest, TcpMuxCarriesEveryConnectionAsAStreamOfOneConnection) {
  Run([&]() -> Awaitable<void> {
    auto listener = net::TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    const Transport t{"tcp_mux", "tcp", false, false, true};
    auto connector = NewConnector(Background(), fixture_.Config(t, listener->Port()));
    auto [opened, accepted] = co_await (connector->Open() && listener->Accept());
    CO_ASSERT_FALSE(opened);
    CO_ASSERT_OK(accepted);
    auto session = net::yamux::Session::Server(std::move(accepted).value());

    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < 4; ++i) {
      auto [c, s] = co_await (connector->Connect() && session->AcceptStream());
      CO_ASSERT_OK(c);
      CO_ASSERT_OK(s);
      // Each stream is its own connection: a byte written on one arrives on its peer only.
      const char tag = static_cast<char>('a' + i);
      co_await asio::async_write(**c, asio::buffer(&tag, 1), asio::use_awaitable);
      EXPECT_EQ(co_await ReadExactly(**s, 1), std::string(1, tag));
      conns.push_back(std::move(c).value());
      conns.push_back(std::move(s).value());
    }
    EXPECT_EQ(session->NumStreams(), 4u);

    // Closing the connector ends the session and with it every stream it carried.
    EXPECT_FALSE(connector->Close());
    co_await session->Wait();
    char b;
    auto [ec, n] = co_await conns[0]->async_read_some(asio::buffer(&b, 1), kUseTuple);
    EXPECT_TRUE(ec);
  });
}

TEST_F(ConnectorTest, TcpMuxWithoutKeepAliveIntervalFailsOpenAndClosesTheConnection) {
  Run([&]() -> Awaitable<void> {
    auto listener = net::TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    auto cfg = fixture_.Config({"tcp_mux", "tcp", false, false, true}, listener->Port());
    cfg.Transport.TCPMuxKeepaliveInterval = 0;
    auto connector = NewConnector(Background(), cfg);
    auto [opened, accepted] = co_await (connector->Open() && listener->Accept());
    EXPECT_EQ(opened.text(), "tcpMux: keep-alive interval must be positive, not 0");
    CO_ASSERT_OK(accepted);
    char b;
    auto [ec, n] = co_await (*accepted)->async_read_some(asio::buffer(&b, 1), kUseTuple);
    EXPECT_EQ(ec, asio::error::eof);
  });
}

TEST_F(ConnectorTest, WithoutMultiplexingEveryConnectDials) {
  Run([&]() -> Awaitable<void> {
    auto listener = net::TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    auto connector = NewConnector(Background(), fixture_.Config({"tcp", "tcp", false, false}, listener->Port()));
    CO_ASSERT_FALSE(co_await connector->Open());
    std::vector<net::ConnPtr> conns, accepted;
    for (int i = 0; i < 3; ++i) {
      auto [c, a] = co_await (connector->Connect() && listener->Accept());
      CO_ASSERT_OK(c);
      CO_ASSERT_OK(a);
      conns.push_back(std::move(c).value());
      accepted.push_back(std::move(a).value());
    }
    // Closing the connector leaves connections already handed out alone.
    EXPECT_FALSE(connector->Close());
    co_await asio::async_write(*conns[2], asio::buffer("ok", 2), asio::use_awaitable);
    EXPECT_EQ(co_await ReadExactly(*accepted[2], 2), "ok");
  });
}

}  // namespace
}  // namespace brindlow::client
