// QUIC connections on loopback: the TLS rules, the stream limit, how streams and
// connections end, idle time-out and keep-alive, and the listener's bounds.
#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/time.h"
#include "quic_support.h"
#include "support/co_assert.h"
#include "support/run.h"

namespace brindlow::net::quic::test {
namespace {

using namespace std::chrono_literals;
using brindlow::test::RunAsync;

class QuicTest : public ::testing::Test {
 protected:
  template <class Body>
  void Run(Body body, std::chrono::seconds limit = 20s) {
    RunAsync(io_, body, limit);
    io_.restart();
    io_.poll();  // the closes' completions
  }
  CertFiles certs_;
  asio::io_context io_;
};

Awaitable<std::string> ReadSome(Conn& c, std::size_t n) {
  std::string s(n, '\0');
  co_await asio::async_read(c, asio::buffer(s), asio::use_awaitable);
  co_return s;
}

// Waits (bounded) until pred holds; returns whether it did.
template <class Pred>
Awaitable<bool> Eventually(Pred pred, Duration limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await Sleep(10ms);
  }
  co_return true;
}

TEST_F(QuicTest, TlsRulesMatchTheTcpTransport) {
  struct Case {
    const char* name;
    bool client_cert;          // the client presents certs_.other
    bool server_requires;      // the server asks for a client certificate signed by certs_.other
    const char* ca;            // "server", "other" or "" (the system roots)
    const char* server_name;
    const char* want_error;    // "" when the connection must work
  };
  const std::vector<Case> cases = {
      {"trusted CA and matching name", false, false, "server", "localhost", ""},
      {"system roots only", false, false, "", "localhost", "certificate verification failed"},
      {"another CA", false, false, "other", "localhost", "certificate verification failed"},
      {"name not in the certificate", false, false, "server", "tunnel.example.com", "certificate verification failed"},
      {"IP address not in the certificate", false, false, "server", "127.0.0.1", "certificate verification failed"},
      {"client certificate required and given", true, true, "server", "localhost", ""},
      {"client certificate required, none given", false, true, "server", "localhost", "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&]() -> Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto server_tls = NewServerTls(certs_.cert, certs_.key, c.server_requires ? certs_.other_cert : "");
      CO_ASSERT_OK(server_tls);
      Settings settings;
      settings.handshake_timeout = 3s;
      auto listener = Listener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0}, *server_tls, settings);
      CO_ASSERT_OK(listener);
      const std::string ca = std::string(c.ca) == "server" ? certs_.cert
                             : std::string(c.ca) == "other" ? certs_.other_cert
                                                            : "";
      auto client_tls = NewClientTls(c.client_cert ? certs_.other_cert : "", c.client_cert ? certs_.other_key : "", ca,
                                     c.server_name);
      CO_ASSERT_OK(client_tls);
      auto dialed = co_await Dial("127.0.0.1", (*listener)->Port(), *client_tls, settings);
      if (std::string(c.want_error).empty()) {
        CO_ASSERT_OK(dialed);
        auto accepted = co_await (*listener)->Accept();
        CO_ASSERT_OK(accepted);
        auto [a, b] = co_await StreamPair(**dialed, **accepted);
        co_await asio::async_write(*a, asio::buffer(std::string("over tls")), asio::use_awaitable);
        EXPECT_EQ(co_await ReadSome(*b, 8), "over tls");
        co_return;
      }
      // With TLS 1.3 the client is done before the server has checked its certificate:
      // a refused client certificate ends the connection just after the dial.
      std::string text;
      if (dialed) {
        auto& conn = **dialed;
        EXPECT_TRUE(co_await Eventually([&] { return conn.IsClosed(); })) << "the server must end the connection";
        text = conn.CloseError().text();
      } else {
        text = dialed.error().text();
      }
      EXPECT_NE(text.find(c.want_error), std::string::npos) << text;
      EXPECT_TRUE(co_await Eventually([&] { return (*listener)->NumConnections() == 0; }))
          << "no connection may be left on the server";
    });
  }
}

TEST_F(QuicTest, OpenStreamWaitsForTheServersStreamLimit) {
  Run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Settings server;
    server.max_incoming_streams = 2;
    auto link = co_await MakeLink(certs_, {}, server);
    auto first = co_await StreamPair(*link->client, *link->server);
    auto second = co_await StreamPair(*link->client, *link->server);

    bool opened = false;
    ConnPtr third;
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          auto r = co_await link->client->OpenStream();
          if (r) third = std::move(r).value();
          opened = true;
        },
        asio::detached);
    co_await Sleep(300ms);
    EXPECT_FALSE(opened) << "a third stream opened beyond the server's limit of two";

    // Both ends close the first stream: the server grants one more.
    first.first->Close();
    first.second->Close();
    CO_ASSERT_TRUE(co_await Eventually([&] { return opened; }));
    CO_ASSERT_TRUE(third != nullptr);
    co_await asio::async_write(*third, asio::buffer(std::string("third")), asio::use_awaitable);
    auto accepted = co_await link->server->AcceptStream();
    CO_ASSERT_OK(accepted);
    EXPECT_EQ(co_await ReadSome(**accepted, 5), "third");
  });
}

TEST_F(QuicTest, ClosingAStreamDeliversWhatWasWrittenAndStopsThePeersWrites) {
  Run([&]() -> Awaitable<void> {
    auto link = co_await MakeLink(certs_);
    auto [a, b] = co_await StreamPair(*link->client, *link->server);
    const std::string last(200000, 'z');
    co_await asio::async_write(*a, asio::buffer(last), asio::use_awaitable);
    a->Close();
    // The sending side ends after the data, with a FIN...
    std::string got;
    char buf[16384];
    ErrorCode end;
    for (;;) {
      auto [ec, n] = co_await b->async_read_some(asio::buffer(buf), kUseTuple);
      got.append(buf, n);
      if (ec) {
        end = ec;
        break;
      }
    }
    EXPECT_TRUE(got == last) << "got " << got.size() << " bytes";
    EXPECT_EQ(end, asio::error::eof) << end.message();
    // ...and the reading side was cancelled: the peer's writes stop succeeding.
    std::vector<char> chunk(64 * 1024, 'w');
    ErrorCode wec;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!wec && std::chrono::steady_clock::now() < until) {
      std::tie(wec, std::ignore) = co_await b->async_write_some(asio::buffer(chunk), kUseTuple);
      co_await Sleep(5ms);
    }
    EXPECT_TRUE(wec) << "writes to a stream the peer closed kept succeeding";
    EXPECT_FALSE(Error::FromCode(wec).Is(errkind::kTimeout)) << wec.message();
  });
}

TEST_F(QuicTest, ClosingTheConnectionEndsItsStreamsOnBothSides) {
  Run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto link = co_await MakeLink(certs_);
    auto [a, b] = co_await StreamPair(*link->client, *link->server);
    ErrorCode server_read;
    bool read_done = false;
    asio::co_spawn(
        ex,
        [&, b = b.get()]() -> Awaitable<void> {
          char c;
          std::tie(server_read, std::ignore) = co_await b->async_read_some(asio::buffer(&c, 1), kUseTuple);
          read_done = true;
        },
        asio::detached);
    co_await Sleep(20ms);
    link->client->Close();  // application error code 0, no reason
    CO_ASSERT_TRUE(co_await Eventually([&] { return read_done && link->server->IsClosed(); }));
    EXPECT_TRUE(server_read) << "the server's pending read must end";
    const auto why = link->server->CloseError().text();
    EXPECT_NE(why.find("closed by the peer (application error 0)"), std::string::npos) << why;
    auto late = co_await link->client->OpenStream();
    EXPECT_FALSE(late.ok()) << "a closed connection opened a stream";
    char c;
    auto [aec, an] = co_await a->async_read_some(asio::buffer(&c, 1), kUseTuple);
    EXPECT_TRUE(aec);
  });
}

TEST_F(QuicTest, IdleTimeoutEndsASilentConnectionUnlessKeepAliveRuns) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keepalive;
    bool survives;
  };
  for (const Case& c : {Case{"keep-alive every 150 ms", 150ms, true}, Case{"no keep-alive", 0ms, false}}) {
    SCOPED_TRACE(c.name);
    Run([&]() -> Awaitable<void> {
      Settings client, server;
      client.max_idle_timeout = server.max_idle_timeout = 600ms;
      client.keepalive_period = c.keepalive;
      server.keepalive_period = 0ms;
      auto link = co_await MakeLink(certs_, client, server);
      co_await Sleep(1500ms);
      EXPECT_EQ(link->client->IsClosed(), !c.survives);
      EXPECT_EQ(link->server->IsClosed(), !c.survives);
      if (!c.survives) {
        EXPECT_TRUE(link->client->CloseError().Is(errkind::kTimeout)) << link->client->CloseError().text();
        co_return;
      }
      auto [a, b] = co_await StreamPair(*link->client, *link->server);
      co_await asio::async_write(*b, asio::buffer(std::string("alive")), asio::use_awaitable);
      EXPECT_EQ(co_await ReadSome(*a, 5), "alive");
    });
  }
}

TEST_F(QuicTest, DialFailsWhenNobodyAnswers) {
  struct Case {
    const char* name;
    bool silent_socket;  // a bound socket that never answers; else nothing is bound
    const char* want;
  };
  for (const Case& c : {Case{"silent peer", true, "handshake did not finish in time"},
                        Case{"closed port", false, "refused"}}) {
    SCOPED_TRACE(c.name);
    Run([&]() -> Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::udp::socket silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
      const auto port = silent.local_endpoint().port();
      if (!c.silent_socket) silent.close();
      auto tls = NewClientTls("", "", certs_.cert, "localhost");
      CO_ASSERT_OK(tls);
      Settings settings;
      settings.handshake_timeout = 400ms;
      auto dialed = co_await Dial("127.0.0.1", port, *tls, settings);
      CO_ASSERT_FALSE(dialed.ok());
      EXPECT_NE(dialed.error().text().find(c.want), std::string::npos) << dialed.error().text();
    });
  }
}

// Forwards datagrams between one client and the server from a port of its own, until
// its sockets are closed: then the client's packets meet a closed port, as when the
// server process dies.
// The server sees the client at `source`; with `drop_replies` the client never hears
// from the server.
struct UdpRelay {
  UdpRelay(const Executor& ex, std::uint16_t server_port, const char* source = "127.0.0.1", bool drop_replies = false)
      : front(ex, {asio::ip::make_address("127.0.0.1"), 0}),
        back(ex, {asio::ip::make_address(source), 0}),
        server(asio::ip::make_address("127.0.0.1"), server_port),
        drop(drop_replies) {
    asio::co_spawn(ex, Forward(true), asio::detached);
    asio::co_spawn(ex, Forward(false), asio::detached);
  }
  Awaitable<void> Forward(bool from_client) {
    std::array<char, 2048> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto& in = from_client ? front : back;
      auto [ec, n] = co_await in.async_receive_from(asio::buffer(buf), from, kUseTuple);
      if (ec == asio::error::operation_aborted || !in.is_open()) co_return;
      if (ec) continue;
      if (from_client) client = from;
      if (!from_client && drop) continue;
      ErrorCode ignored;
      (from_client ? back : front).send_to(asio::buffer(buf.data(), n), from_client ? server : client, 0, ignored);
    }
  }
  void Vanish() {
    front.close();
    back.close();
  }
  asio::ip::udp::socket front, back;
  asio::ip::udp::endpoint server, client;
  bool drop;
};

TEST_F(QuicTest, AClientNoticesAVanishedServerLongBeforeTheIdleTimeout) {
  Run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_tls = NewServerTls(certs_.cert, certs_.key, "");
    CO_ASSERT_OK(server_tls);
    auto listener = Listener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0}, *server_tls, {});
    CO_ASSERT_OK(listener);
    UdpRelay relay(ex, (*listener)->Port());
    auto tls = NewClientTls("", "", certs_.cert, "localhost");
    CO_ASSERT_OK(tls);
    Settings settings;  // idle time-out 30 s
    auto client = co_await Dial("127.0.0.1", relay.front.local_endpoint().port(), *tls, settings);
    CO_ASSERT_OK(client);
    auto server = co_await (*listener)->Accept();
    CO_ASSERT_OK(server);
    auto [a, b] = co_await StreamPair(**client, **server);

    relay.Vanish();
    const auto start = std::chrono::steady_clock::now();
    // Data in flight is sent again and again, and each time the closed port answers.
    co_await asio::async_write(*a, asio::buffer(std::string(1000, 'x')), asio::use_awaitable);
    CO_ASSERT_TRUE(co_await Eventually([&] { return (*client)->IsClosed(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const auto why = (*client)->CloseError().text();
    EXPECT_NE(why.find("unreachable"), std::string::npos) << why;
    char c;
    auto [ec, n] = co_await a->async_read_some(asio::buffer(&c, 1), kUseTuple);
    EXPECT_TRUE(ec) << "the stream must end with its connection";
  });
}

TEST_F(QuicTest, ListenerBoundsConnectionsAndFreesTheirPlace) {
  Run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_tls = NewServerTls(certs_.cert, certs_.key, "");
    CO_ASSERT_OK(server_tls);
    ListenerLimits limits;
    limits.max_connections = 1;
    Settings settings;
    settings.handshake_timeout = 500ms;
    auto listener = Listener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0}, *server_tls, settings, limits);
    CO_ASSERT_OK(listener);
    auto tls = NewClientTls("", "", certs_.cert, "localhost");
    CO_ASSERT_OK(tls);
    auto first = co_await Dial("127.0.0.1", (*listener)->Port(), *tls, settings);
    CO_ASSERT_OK(first);
    auto accepted = co_await (*listener)->Accept();
    CO_ASSERT_OK(accepted);
    auto second = co_await Dial("127.0.0.1", (*listener)->Port(), *tls, settings);
    EXPECT_FALSE(second.ok()) << "a second connection got past a limit of one";

    (*accepted)->Close();
    CO_ASSERT_TRUE(co_await Eventually([&] { return (*listener)->NumConnections() == 0; }));
    auto third = co_await Dial("127.0.0.1", (*listener)->Port(), *tls, settings);
    EXPECT_TRUE(third.ok()) << third.error().text();
  });
}

TEST_F(QuicTest, GarbageDatagramsLeaveTheServerAndItsConnectionsAlone) {
  Run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Settings server;
    server.handshake_timeout = 1s;  // half-open connections made of garbage go soon
    auto link = co_await MakeLink(certs_, {}, server);
    std::mt19937 rng(7);
    auto random = [&](std::size_t n) {
      std::string s(n, '\0');
      for (auto& c : s) c = static_cast<char>(rng());
      return s;
    };
    // What a client's first packet looks like up to its protected part: long header,
    // Initial, version 1, two 8-byte connection IDs, no token, length 1180.
    auto fake_initial = [&] {
      std::string p = "\xc3\x00\x00\x00\x01\x08" + random(8) + "\x08" + random(8) + std::string("\x00\x44\x9c", 3);
      return p + random(1200 - p.size());
    };
    struct Case {
      const char* name;
      std::function<std::string()> make;
    };
    const std::vector<Case> cases = {
        {"empty", [] { return std::string(); }},
        {"one byte", [] { return std::string("\x40", 1); }},
        {"short header, unknown connection ID", [&] { return "\x40" + random(60); }},
        {"fake Initial", fake_initial},
        {"Initial too short to be one", [&] { return fake_initial().substr(0, 600); }},
        {"oversized", [&] { return random(4000); }},
    };
    asio::ip::udp::socket junk(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), link->listener->Port());
    for (const Case& c : cases) {
      for (int i = 0; i < 40; ++i) {
        const auto d = c.make();
        co_await junk.async_send_to(asio::buffer(d), to, asio::use_awaitable);
      }
    }
    co_await Sleep(50ms);
    // At most the per-address handshake limit of half-open connections was made.
    EXPECT_LE(link->listener->NumConnections(), 1u + ListenerLimits{}.max_handshakes_per_address);
    auto [a, b] = co_await StreamPair(*link->client, *link->server);
    co_await asio::async_write(*a, asio::buffer(std::string("still fine")), asio::use_awaitable);
    EXPECT_EQ(co_await ReadSome(*b, 10), "still fine");
    EXPECT_TRUE(co_await Eventually([&] { return link->listener->NumConnections() == 1; }, 5s))
        << link->listener->NumConnections() << " connections left";
  });
}

TEST_F(QuicTest, HandshakesFromOneAddressCannotCrowdOutOthers) {
  Run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_tls = NewServerTls(certs_.cert, certs_.key, "");
    CO_ASSERT_OK(server_tls);
    ListenerLimits limits;
    limits.max_handshakes_per_address = 1;
    Settings server;
    server.handshake_timeout = 5s;  // the stuck handshake holds its place meanwhile
    auto listener = Listener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0}, *server_tls, server, limits);
    CO_ASSERT_OK(listener);
    auto tls = NewClientTls("", "", certs_.cert, "localhost");
    CO_ASSERT_OK(tls);
    Settings quick;
    quick.handshake_timeout = 600ms;

    // A client at 127.0.0.1 that never hears back: its handshake stays open on the server.
    UdpRelay black_hole(ex, (*listener)->Port(), "127.0.0.1", true);
    bool stuck_done = false;
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          auto r = co_await Dial("127.0.0.1", black_hole.front.local_endpoint().port(), *tls, quick);
          EXPECT_FALSE(r.ok());
          stuck_done = true;
        },
        asio::detached);
    CO_ASSERT_TRUE(co_await Eventually([&] { return (*listener)->NumConnections() == 1; }));

    auto same_address = co_await Dial("127.0.0.1", (*listener)->Port(), *tls, quick);
    EXPECT_FALSE(same_address.ok()) << "a second handshake from 127.0.0.1 got past a limit of one";
    UdpRelay other_address(ex, (*listener)->Port(), "127.0.0.2");
    auto other = co_await Dial("127.0.0.1", other_address.front.local_endpoint().port(), *tls, quick);
    EXPECT_TRUE(other.ok()) << "a client at 127.0.0.2 was crowded out: " << other.error().text();
    co_await Eventually([&] { return stuck_done; });
    black_hole.Vanish();
    other_address.Vanish();
  });
}

}  // namespace
}  // namespace brindlow::net::quic::test
