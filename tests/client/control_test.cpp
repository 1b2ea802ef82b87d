#include "client/control.h"

#include <deque>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client/proxy/tcp_proxy.h"
#include "msg/io.h"
#include "net/layer/crypto_conn.h"
#include "net/pipe.h"
#include "client/test/fake_setter.h"
#include "support/run.h"

namespace brindlow::client {
namespace {

using namespace std::chrono_literals;

using test::FakeSetter;

// Hands out one end of an in-memory pipe per Connect and queues the other end for
// the test's server.
class PipeConnector : public Connector {
 public:
  explicit PipeConnector(Executor ex) : ex_(std::move(ex)) {}
  Error Close() override {
    ++closes;
    return {};
  }
  Awaitable<Result<net::ConnPtr>> Connect() override {
    auto [client, server] = net::Pipe(ex_);
    accepted.push_back(std::move(server));
    co_return std::move(client);
  }
  Awaitable<Error> Open() override { co_return Error{}; }
  std::deque<net::ConnPtr> accepted;
  int closes = 0;

 private:
  Executor ex_;
};

struct Session {
  asio::io_context io;
  FakeClock clock{std::chrono::system_clock::time_point{} + 1000h};
  std::shared_ptr<PipeConnector> connector = std::make_shared<PipeConnector>(io.get_executor());
  net::ConnPtr server_raw;
  net::ConnPtr server;  // the server's view of the control stream
  std::shared_ptr<Control> ctl;
  ContextPtr ctx = WithCancel(Background());

  explicit Session(bool encrypted, std::int64_t hb_interval = -1, std::int64_t hb_timeout = -1) {
    auto common = std::make_shared<config::v1::ClientCommonConfig>();
    common->Auth.Token = "tok";
    common->Transport.HeartbeatInterval = hb_interval;
    common->Transport.HeartbeatTimeout = hb_timeout;
    auto [client_end, server_end] = net::Pipe(io.get_executor());
    server_raw = std::move(server_end);
    if (encrypted) {
      server = net::NewCryptoReadWriter(*server_raw, "tok").value();
    }
    SessionContext sc;
    sc.Common = common;
    sc.RunID = "run-1";
    sc.Conn = std::move(client_end);
    sc.ConnEncrypted = encrypted;
    sc.AuthSetter = std::make_shared<FakeSetter>();
    sc.Connector = connector;
    ctl = Control::NewControl(ctx, std::move(sc), io.get_executor(), clock).value();
  }
  net::Conn& Server() { return server ? *server : *server_raw; }

  void Settle() {
    for (int idle = 0; idle < 3;) {
      io.restart();
      idle = io.poll() == 0 ? idle + 1 : 0;
    }
  }
  template <class F>
  void Run(F&& f) {
    test::RunAsync(io, std::forward<F>(f));
  }
  ~Session() {
    ctx->Cancel();
    server_raw->Close();
    test::RunAsync(io, [&]() -> Awaitable<void> {
      auto w = ctl->Wait();
      co_await std::move(w);
    });
  }
};

std::shared_ptr<const config::v1::ProxyConfigurer> Tcp(const std::string& name) {
  auto c = std::make_shared<config::v1::TCPProxyConfig>();
  c->Name = name;
  c->Type = "tcp";
  c->LocalIP = "127.0.0.1";
  c->LocalPort = 1;
  c->RemotePort = 6000;
  return c;
}

class ControlTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { proxy::RegisterTCPFamilyProxies(); }
};

TEST_P(ControlTest, RegistersProxiesAndAnswersTheServer) {
  Session s(GetParam());
  s.ctl->Run({Tcp("web")});
  msg::Message got;
  s.Run([&]() -> Awaitable<void> {
    auto r = co_await msg::ReadMsg(s.Server());
    got = std::move(r).value();
    msg::NewProxyResp resp;
    resp.ProxyName = "web";
    resp.RemoteAddr = ":6000";
    const msg::Message out{resp};
    (void)co_await msg::WriteMsg(s.Server(), out);
  });
  s.Settle();
  ASSERT_EQ(msg::KindOf(got), msg::kTypeNewProxy);
  EXPECT_EQ(std::get<msg::NewProxy>(got).ProxyName, "web");
  EXPECT_EQ(s.ctl->ProxyManager().GetProxyStatus("web")->Phase, "running");
}

TEST_P(ControlTest, WorkConnectionForUnknownProxyIsClosedAndTheSessionStays) {
  Session s(GetParam());
  s.ctl->Run({});
  msg::NewWorkConn nwc;
  std::string tail = "unset";
  s.Run([&]() -> Awaitable<void> {
    const msg::Message req{msg::ReqWorkConn{}};
    (void)co_await msg::WriteMsg(s.Server(), req);
    auto ex = co_await asio::this_coro::executor;
    while (s.connector->accepted.empty()) co_await asio::post(ex, asio::use_awaitable);
    net::ConnPtr work = std::move(s.connector->accepted.front());
    s.connector->accepted.pop_front();
    // The work connection carries NewWorkConn in clear, whatever the control stream does.
    auto r = co_await msg::ReadMsg(*work);
    nwc = std::get<msg::NewWorkConn>(std::move(r).value());
    msg::StartWorkConn start;
    start.ProxyName = "nobody";
    const msg::Message out{start};
    (void)co_await msg::WriteMsg(*work, out);
    char b;
    auto [ec, n] = co_await work->async_read_some(asio::buffer(&b, 1), kUseTuple);
    tail = ec == asio::error::eof ? "eof" : ec.message();
  });
  EXPECT_EQ(nwc.RunID, "run-1");
  EXPECT_EQ(nwc.PrivilegeKey, "wk");
  EXPECT_EQ(tail, "eof");
  EXPECT_FALSE(s.ctl->Done().IsSet());
}

TEST_P(ControlTest, ServerClosingTheStreamEndsTheSessionAfterItsProxies) {
  Session s(GetParam());
  s.ctl->Run({Tcp("web")});
  s.Settle();
  ASSERT_TRUE(s.ctl->ProxyManager().GetProxyStatus("web"));
  s.server_raw->Close();
  s.Run([&]() -> Awaitable<void> {
    auto w = s.ctl->Done().WaitUncancellable();
    co_await std::move(w);
  });
  EXPECT_TRUE(s.ctl->ProxyManager().GetAllProxyStatus().empty());
  EXPECT_EQ(s.connector->closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Encryption, ControlTest, ::testing::Bool());

TEST(ControlHeartbeat, SilentServerEndsTheSessionAfterTheTimeout) {
  Session s(true, 30, 90);
  s.ctl->Run({});
  int pings = 0;
  bool reading = true;
  // Count pings as the server receives them, never answering.
  asio::co_spawn(
      s.io,
      [&]() -> Awaitable<void> {
        for (;;) {
          auto r = co_await msg::ReadMsg(s.Server());
          if (!r.ok()) break;
          if (msg::KindOf(r.value()) == msg::kTypePing) ++pings;
        }
        reading = false;
      },
      asio::detached);
  s.Settle();
  EXPECT_EQ(pings, 1);  // the first ping goes out at once
  int seconds = 0;
  while (!s.ctl->Done().IsSet() && seconds < 200) {
    s.clock.Advance(1s);
    s.Settle();
    ++seconds;
  }
  EXPECT_TRUE(s.ctl->Done().IsSet());
  EXPECT_GE(seconds, 90);
  EXPECT_LE(seconds, 92);
  EXPECT_EQ(pings, 4);  // at 0, 30, 60 and 90 s
  EXPECT_FALSE(reading);
}

TEST(ControlHeartbeat, OffByDefaultWithMultiplexing) {
  Session s(true, -1, -1);
  s.ctl->Run({});
  s.Settle();
  for (int i = 0; i < 200; ++i) {
    s.clock.Advance(1s);
    s.Settle();
  }
  EXPECT_FALSE(s.ctl->Done().IsSet());
  EXPECT_EQ(s.clock.Sleepers(), 0u);
}

TEST(ControlTransporter, DoReturnsTheAnswerForItsLaneOnly) {
  asio::io_context io;
  Channel<msg::Message> queue(100);
  MessageTransporter t(queue);
  msg::Message answer;
  bool first_delivered = false, second_delivered = true;
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ctx = WithCancel(Background());
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          auto sent = co_await queue.Receive();  // the request went out first
          msg::NatHoleResp r;
          r.TransactionID = "t1";
          r.Error = "first";
          EXPECT_FALSE(t.DispatchWithType(msg::Message{r}, "NatHoleResp", "other"));
          first_delivered = t.DispatchWithType(msg::Message{r}, "NatHoleResp", "t1");
        },
        asio::detached);
    // Named awaitables throughout: GCC 12 destroys temporaries of a co_await operand twice.
    auto request = t.Do(ctx, msg::Message{msg::NatHoleVisitor{}}, "t1", "NatHoleResp");
    auto res = co_await std::move(request);
    answer = std::move(res).value();
    msg::NatHoleResp late;
    late.TransactionID = "t1";
    second_delivered = t.DispatchWithType(msg::Message{late}, "NatHoleResp", "t1");
  });
  EXPECT_TRUE(first_delivered);
  EXPECT_EQ(std::get<msg::NatHoleResp>(answer).Error, "first");
  EXPECT_FALSE(second_delivered);
}

}  // namespace
}  // namespace brindlow::client
