/*
 * Drives the proxy manager through registration, retries, health changes and shutdown, with the
 * test playing the server. UpdateAll starts the work, outgoing messages land in a vector instead
 * of on a connection, and StartProxy delivers the server's answer. A fake proxy kind counts what
 * is asked of it, and a fake clock triggers the periodic checks. Work is done by handlers on the
 * io_context, so a test has to settle the loop before it looks at the messages or the phase.
 */
#include "client/proxy/manager.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/pipe.h"
#include "net/tcp.h"

namespace brindlow::proxy {
namespace {

using namespace std::chrono_literals;
using config::v1::TCPProxyConfig;

// A proxy kind that records what the wrapper asks of it.
struct FakeKindState {
  int runs = 0;
  // An input set by the test: what the next Run returns. The other fields are counts the fake
  // fills in.
  Error run_error;
  int work_conns = 0;
  int closes = 0;
};
// The factory creates the proxies out of the test's reach, so they share this one record. It
// outlives each test, which is why SetUp resets it.
FakeKindState& Kind() {
  static FakeKindState s;
  return s;
}

class FakeProxy : public Proxy {
 public:
  void Close() override { ++Kind().closes; }
  Awaitable<void> InWorkConn(net::ConnPtr conn, msg::StartWorkConn) override {
    ++Kind().work_conns;
    // Closing at once gives the far end an end of file, which is what the work connection test
    // looks for.
    conn->Close();
    co_return;
  }
  Error Run() override {
    // Counted before the result is returned, so failing starts are included.
    ++Kind().runs;
    return Kind().run_error;
  }
  void SetInWorkConnCallback(InWorkConnCallback) override {}
};

// An empty health type means no health check. The fake kind does not dial, so the local port
// matters only to tests that ask for one.
std::shared_ptr<const config::v1::ProxyConfigurer> Tcp(const std::string& name, int remote_port,
                                                       std::string health = "", int local_port = 8080) {
  auto c = std::make_shared<TCPProxyConfig>();
  c->Name = name;
  c->Type = "tcp";
  c->LocalIP = "127.0.0.1";
  c->LocalPort = local_port;
  c->RemotePort = remote_port;
  c->HealthCheck.Type = std::move(health);
  return c;
}

class ManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The factory is looked up by the type of the config, so it has to be in place before
    // UpdateAll meets a TCPProxyConfig.
    RegisterProxyFactory(typeid(TCPProxyConfig), [](BaseProxy) { return std::make_unique<FakeProxy>(); });
  }
  void SetUp() override { Kind() = {}; }
  // Settling last lets the cancelled handlers finish while the manager, the clock and the message
  // list still exist. Tests that closed the manager themselves close it a second time here.
  void TearDown() override {
    mgr.Close();
    ctx->Cancel();
    Settle();
  }

  // Runs every handler that is ready, including the ones they make ready.
  void Settle() {
    // Ends after three polls in a row that ran nothing; any handler that ran starts the count
    // again. Polls running 2, 1, 0, 0 and 0 handlers end it after the fifth. Each poll needs the
    // restart, because a context without work stays stopped. Nothing here waits for real sockets.
    for (int idle = 0; idle < 3;) {
      io.restart();
      idle = io.poll() == 0 ? idle + 1 : 0;
    }
  }
  void Advance(Duration d) {
    clock.Advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
    Settle();
  }
  int Count(char kind, const std::string& name) const {
    int n = 0;
    for (const auto& m : sent) {
      // The kind narrows the count to registrations or withdrawals. A message holds one
      // alternative, so at most one of the two lines below matches.
      if (msg::KindOf(m) != kind) continue;
      if (const auto* p = std::get_if<msg::NewProxy>(&m); p && p->ProxyName == name) ++n;
      if (const auto* c = std::get_if<msg::CloseProxy>(&m); c && c->ProxyName == name) ++n;
    }
    return n;
  }
  // Moves the clock in half-second steps, letting real sockets work in between, until
  // pred holds (real time only guards against a hang).
  bool AdvanceUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // Each round moves the clock 500 ms but takes about 5 ms of real time, so an interval of 10
      // s passes in 20 rounds.
      clock.Advance(500ms);
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }
  // A loopback port with nothing listening on it.
  std::uint16_t ClosedPort() {
    auto l = net::TcpListener::Listen(io.get_executor(), "127.0.0.1", 0);
    const auto port = l->Port();
    l->Close();
    return port;
  }
  std::string Phase(const std::string& name) const {
    auto s = mgr.GetProxyStatus(name);
    // "(none)" stands for a name the manager does not know.
    return s ? s->Phase : "(none)";
  }

  asio::io_context io;
  FakeClock clock{std::chrono::system_clock::time_point{} + 1000h};
  ContextPtr ctx = WithCancel(Background());
  std::vector<msg::Message> sent;
  // Declared last because it is built from the context, the executor and the clock, and its
  // callback appends to sent. It is therefore also destroyed first.
  Manager mgr{ctx, std::make_shared<config::v1::ClientCommonConfig>(),
              [this](msg::Message m) {
                sent.push_back(std::move(m));
                // An empty error tells the manager that the message was sent.
                return Error{};
              },
              io.get_executor(), clock};
};

TEST_F(ManagerTest, RegistersAtOnceAndRunsOnTheFirstAnswerOnly) {
  mgr.UpdateAll({Tcp("web", 6000)});
  Settle();
  EXPECT_EQ(Phase("web"), "wait start");
  ASSERT_EQ(Count(msg::kTypeNewProxy, "web"), 1);
  // std::get throws if the first message is anything but a registration.
  EXPECT_EQ(std::get<msg::NewProxy>(sent[0]).RemotePort, 6000);

  EXPECT_TRUE(mgr.StartProxy("web", ":6000", "").ok());
  EXPECT_EQ(Phase("web"), "running");
  EXPECT_EQ(mgr.GetProxyStatus("web")->RemoteAddr, ":6000");
  EXPECT_EQ(Kind().runs, 1);

  // The proxy has left "wait start", so a repeated answer is turned away and the running phase
  // stays.
  auto again = mgr.StartProxy("web", ":6000", "");
  EXPECT_EQ(again.text(), "status not wait start, ignore start message");
  EXPECT_EQ(Phase("web"), "running");
  EXPECT_EQ(mgr.StartProxy("nope", "", "").text(), "proxy [nope] not found");
}

TEST_F(ManagerTest, UnansweredRegistrationIsRepeatedAfterTwentySeconds) {
  mgr.UpdateAll({Tcp("web", 6000)});
  Settle();
  // Checks run every 3 s; the request goes out again at the first check after 20 s.
  for (int i = 0; i < 6; ++i) Advance(3s);  // 18 s
  EXPECT_EQ(Count(msg::kTypeNewProxy, "web"), 1);
  Advance(3s);  // 21 s
  EXPECT_EQ(Count(msg::kTypeNewProxy, "web"), 2);
  // The waiting time counts from the latest request, sent at 21 s. At 39 s only 18 s have passed,
  // and at 42 s it is 21, so the third one goes out.
  for (int i = 0; i < 7; ++i) Advance(3s);  // 42 s
  EXPECT_EQ(Count(msg::kTypeNewProxy, "web"), 3);
}

TEST_F(ManagerTest, StartErrorsKeepTheAddressAndRetryAfterThirtySeconds) {
  struct Case {
    const char* name;
    std::string server_err;
    Error run_err;
    std::string want_err;
    int want_close;
  };
  // When the server refuses, it holds no registration and nothing is withdrawn. When the local
  // start fails, the server has already accepted, so a CloseProxy must follow.
  const std::vector<Case> cases = {
      {"server refuses", "port already used", {}, "port already used", 0},
      {"local start fails", "", Error::New("plugin broken"), "plugin broken", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    // The reset comes before run_error is set, as it would wipe it.
    Kind() = {};
    Kind().run_error = c.run_err;
    mgr.UpdateAll({Tcp("web", 6000)});
    Settle();
    auto err = mgr.StartProxy("web", ":6000", c.server_err);
    EXPECT_EQ(err.text(), c.want_err);
    auto st = mgr.GetProxyStatus("web");
    EXPECT_EQ(st->Phase, "start error");
    EXPECT_EQ(st->Err, c.want_err);
    EXPECT_EQ(st->RemoteAddr, ":6000");
    EXPECT_EQ(Count(msg::kTypeCloseProxy, "web"), c.want_close);
    // Ten checks of 3 s reach exactly 30 s, which is not yet past the limit; the one at 33 s is.
    for (int i = 0; i < 10; ++i) Advance(3s);  // 30 s: not yet after
    EXPECT_EQ(Count(msg::kTypeNewProxy, "web"), 1);
    Advance(3s);
    EXPECT_EQ(Count(msg::kTypeNewProxy, "web"), 2);
    EXPECT_EQ(Phase("web"), "wait start");
    // Removing the proxy makes the next case start afresh. With an equal config still in place,
    // UpdateAll would leave the old one alone. Withdrawals sent here are dropped by the clear at
    // the top of the loop.
    mgr.UpdateAll({});
    Settle();
  }
}

TEST_F(ManagerTest, UpdateAllTouchesOnlyWhatChanged) {
  mgr.UpdateAll({Tcp("a", 6001), Tcp("b", 6002)});
  Settle();
  ASSERT_TRUE(mgr.StartProxy("a", ":6001", "").ok());
  ASSERT_TRUE(mgr.StartProxy("b", ":6002", "").ok());
  sent.clear();

  // These are new objects with the same contents, so the comparison must go by value and not by
  // pointer.
  mgr.UpdateAll({Tcp("a", 6001), Tcp("b", 6002)});
  Settle();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(Phase("a"), "running");

  mgr.UpdateAll({Tcp("a", 6001), Tcp("b", 7002)});
  Settle();
  EXPECT_EQ(Phase("a"), "running");
  EXPECT_EQ(Phase("b"), "wait start");
  ASSERT_EQ(sent.size(), 2u);  // the old registration withdrawn, then the new one
  EXPECT_EQ(msg::KindOf(sent[0]), msg::kTypeCloseProxy);
  EXPECT_EQ(std::get<msg::NewProxy>(sent[1]).RemotePort, 7002);

  sent.clear();
  // Leaving a name out of the list removes that proxy, while b keeps its unchanged config.
  mgr.UpdateAll({Tcp("b", 7002)});
  Settle();
  EXPECT_EQ(Phase("a"), "(none)");
  EXPECT_EQ(Count(msg::kTypeCloseProxy, "a"), 1);
  EXPECT_EQ(mgr.GetAllProxyStatus().size(), 1u);
}

TEST_F(ManagerTest, HealthCheckGatesRegistration) {
  mgr.UpdateAll({Tcp("web", 6000, "tcp", ClosedPort())});
  Settle();
  Advance(500ms);
  for (int i = 0; i < 3; ++i) Advance(3s);
  EXPECT_EQ(Phase("web"), "new");  // failing from the start: never registered
  EXPECT_TRUE(sent.empty());

  auto w = mgr.Find("web");
  ASSERT_TRUE(w);
  // The callbacks are called directly in the monitor's place, so the changes of phase do not
  // depend on socket timing.
  w->statusNormalCallback();  // the worker is waiting: it registers at once
  Settle();
  EXPECT_EQ(Phase("web"), "wait start");
  ASSERT_TRUE(mgr.StartProxy("web", ":6000", "").ok());

  w->statusFailedCallback();
  Settle();
  EXPECT_EQ(Phase("web"), "check failed");
  EXPECT_EQ(Count(msg::kTypeCloseProxy, "web"), 1);

  w->statusNormalCallback();
  Settle();
  // Recovery does not go straight back to running: a new registration is sent and the server has
  // to answer again.
  EXPECT_EQ(Phase("web"), "wait start");
  EXPECT_EQ(Count(msg::kTypeNewProxy, "web"), 2);
}

TEST_F(ManagerTest, HealthMonitorOfTheLocalServiceWithdrawsAndRestoresTheProxy) {
  auto service = net::TcpListener::Listen(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(service.ok());
  const auto port = service->Port();
  mgr.UpdateAll({Tcp("web", 6000, "tcp", port)});
  // A real connection attempt is involved, so settling is not enough; the clock and the sockets
  // have to advance together.
  ASSERT_TRUE(AdvanceUntil([&] { return Phase("web") == "wait start"; }));
  ASSERT_TRUE(mgr.StartProxy("web", ":6000", "").ok());
  EXPECT_EQ(Count(msg::kTypeNewProxy, "web"), 1);

  service->Close();
  ASSERT_TRUE(AdvanceUntil([&] { return Phase("web") == "check failed"; }));
  EXPECT_EQ(Count(msg::kTypeCloseProxy, "web"), 1);

  // The same port is opened again, because the monitor keeps checking the address from the config.
  service = net::TcpListener::Listen(io.get_executor(), "127.0.0.1", port);
  ASSERT_TRUE(service.ok()) << service.error().text();
  ASSERT_TRUE(AdvanceUntil([&] { return Phase("web") == "wait start"; }));
  EXPECT_EQ(Count(msg::kTypeNewProxy, "web"), 2);
}

TEST_F(ManagerTest, WorkConnectionsReachOnlyARunningProxy) {
  mgr.UpdateAll({Tcp("web", 6000)});
  Settle();
  auto offer = [&](const std::string& name) {
    // True when the far end sees the work connection closed.
    auto [a, b] = net::Pipe(io.get_executor());
    char byte = 0;
    ErrorCode read_ec;
    bool read_done = false;
    // The handler writes to locals by reference, so it has to run before the lambda returns.
    // Closing b and settling once more ends a read that is still pending.
    b->async_read_some(asio::buffer(&byte, 1), [&](ErrorCode ec, std::size_t) {
      read_ec = ec;
      read_done = true;
    });
    mgr.HandleWorkConn(name, std::move(a), msg::StartWorkConn{});
    Settle();
    b->Close();
    Settle();
    return read_done && read_ec == asio::error::eof;
  };
  EXPECT_TRUE(offer("web"));  // still waiting for the server: closed at once
  EXPECT_TRUE(offer("other"));
  // Both refused connections were closed by the manager itself and did not reach the proxy kind.
  EXPECT_EQ(Kind().work_conns, 0);
  ASSERT_TRUE(mgr.StartProxy("web", ":6000", "").ok());
  EXPECT_TRUE(offer("web"));  // the fake kind closes what it takes
  EXPECT_EQ(Kind().work_conns, 1);
}

TEST_F(ManagerTest, CloseWithdrawsEveryProxy) {
  mgr.UpdateAll({Tcp("a", 6001), Tcp("b", 6002)});
  Settle();
  sent.clear();
  mgr.Close();
  Settle();
  EXPECT_EQ(Count(msg::kTypeCloseProxy, "a"), 1);
  EXPECT_EQ(Count(msg::kTypeCloseProxy, "b"), 1);
  // The proxy objects are closed although neither was ever started.
  EXPECT_EQ(Kind().closes, 2);
  EXPECT_TRUE(mgr.GetAllProxyStatus().empty());
  // 30 s is past the 20 s after which an unanswered registration is repeated, so a worker still
  // alive would have sent by now.
  Advance(30s);  // stopped workers send nothing more
  EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace brindlow::proxy
