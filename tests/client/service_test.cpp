/*
 * Runs a Service against a scripted server over in-memory pipes and a fake clock, and checks its
 * login, retry, reconnect, virtual network and shutdown behaviour. For each login attempt the
 * service asks connectorCreator for a connector; its Connect makes a pipe, keeps the server end in
 * FakeServer and starts a coroutine there that reads the Login and answers it. Everything runs on
 * one io_context that moves only when a test polls it, and timed waits end only when a test
 * advances the clock. A test step is therefore a change, then Settle, then the checks; a check
 * made before Settle would see the old state.
 */
#include "client/service.h"

#include <algorithm>
#include <deque>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client/proxy/tcp_proxy.h"
#include "msg/io.h"
#include "net/pipe.h"
#include "client/test/fake_setter.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace brindlow::client {
namespace {

using namespace std::chrono_literals;

using test::FakeSetter;

// A scripted server reached through in-memory pipes: it reads each Login and answers
// with the next scripted LoginResp; while `down`, connections are refused.
struct FakeServer {
  asio::io_context& io;
  FakeClock& clock;
  bool down = false;
  std::deque<msg::LoginResp> answers;
  // Holds the logins that were read in full; a refused dial adds to dial_times but not here.
  std::vector<msg::Login> logins;
  // Fake-clock time of each Connect call, refused ones included, so the gaps between entries are
  // the retry delays.
  std::vector<Clock::TimePoint> dial_times;
  std::vector<net::ConnPtr> sessions;  // control connections kept open

  class Conn : public Connector {
   public:
    explicit Conn(FakeServer& s) : s_(s) {}
    Error Close() override { return {}; }
    Awaitable<Error> Open() override { co_return Error{}; }
    Awaitable<Result<net::ConnPtr>> Connect() override {
      // Recorded before the check of down, so that failed attempts count as dials too.
      s_.dial_times.push_back(s_.clock.Now());
      if (s_.down) co_return Error::New("dial tcp 127.0.0.1:7000: connection refused");
      auto [client, server] = net::Pipe(s_.io.get_executor());
      // Taken before the move below. The connection object stays where it is when the vector
      // grows, and entries are not removed, so the reference given to Answer stays valid.
      auto* raw = server.get();
      s_.sessions.push_back(std::move(server));
      asio::co_spawn(s_.io, s_.Answer(*raw), asio::detached);
      co_return std::move(client);
    }

   private:
    FakeServer& s_;
  };

  // Serves one login on the server end of a pipe and then returns; the session stays open because
  // sessions still owns the connection.
  Awaitable<void> Answer(net::Conn& c) {
    msg::Login login;
    auto read = msg::ReadMsgInto(c, login);
    // A connection that ends before a whole Login has arrived records nothing and uses up no
    // scripted answer.
    if (co_await std::move(read)) co_return;
    logins.push_back(login);
    msg::LoginResp resp;
    // With the script empty, the default LoginResp goes out.
    if (!answers.empty()) {
      resp = answers.front();
      answers.pop_front();
    }
    const msg::Message out{resp};
    auto write = msg::WriteMsg(c, out);
    co_await std::move(write);
  }
  // Ends every live session as a lost connection would.
  void DropSessions() {
    // Closed connections stay in the vector, so a later call closes them once more along with the
    // live one.
    for (auto& s : sessions) s->Close();
  }
};

struct Fixture {
  // Members are destroyed in reverse order: svc goes before the server, clock and io_context that
  // it was given pointers or references to.
  asio::io_context io;
  FakeClock clock{std::chrono::system_clock::time_point{} + 1000h};
  FakeServer server{io, clock};
  std::shared_ptr<Service> svc;
  std::vector<std::weak_ptr<Connector>> connectors;  // one per login attempt

  // `tune` adjusts the options before the service is made.
  explicit Fixture(bool login_fail_exit, const std::function<void(ServiceOptions&)>& tune = {}) {
    ServiceOptions o;
    o.Common = std::make_shared<config::v1::ClientCommonConfig>();
    o.Common->ServerAddr = "127.0.0.1";
    o.Common->ServerPort = 7000;
    o.Common->LoginFailExit = login_fail_exit;
    // Answer reads the Login straight from the pipe, with no multiplexer on the server side.
    o.Common->Transport.TCPMux = false;
    o.Common->RuntimeCapability = "cap-1";
    o.connectorCreator = [this](const ContextPtr&, const config::v1::ClientCommonConfig&) {
      auto c = std::make_shared<FakeServer::Conn>(server);
      // Stored as a weak_ptr, so this list does not itself keep a connector alive and
      // LiveConnectors can see when the service lets go.
      connectors.push_back(c);
      return c;
    };
    o.Ex = io.get_executor();
    o.AuthSetter = std::make_shared<FakeSetter>();
    o.clock = &clock;
    // A constant in place of random numbers makes the delays repeatable, so a test can compare
    // them exactly.
    o.uniform = [] { return 0.0; };
    // Runs after the defaults are set, so tune can override any of them, and before the options
    // are moved into the service.
    if (tune) tune(o);
    svc = Service::NewService(std::move(o)).value();
  }
  // Connectors still held: each session keeps its own until it has been released.
  std::size_t LiveConnectors() const {
    return static_cast<std::size_t>(std::count_if(connectors.begin(), connectors.end(),
                                                  [](const auto& w) { return !w.expired(); }));
  }
  // Polls until three polls in a row run no handler; a poll that did run something sets the count
  // back to zero. The restart is needed because a context that has run out of work is stopped, and
  // poll would then return 0 at once even with new work queued. The clock is not touched, so
  // coroutines waiting on it stay parked.
  void Settle() {
    for (int idle = 0; idle < 3;) {
      io.restart();
      idle = io.poll() == 0 ? idle + 1 : 0;
    }
  }
  // Starts Run; `result` is set when it returns.
  void Start(ContextPtr ctx, std::optional<Error>& result) {
    // The coroutine writes to result through a reference, so the caller's variable must live until
    // Run has returned or the io_context is no longer polled. ctx is captured by value and needs
    // no such care.
    asio::co_spawn(
        io,
        [this, ctx, &result]() -> Awaitable<void> {
          auto run = svc->Run(ctx);
          result = co_await std::move(run);
        },
        asio::detached);
    Settle();
  }
};

TEST(Service, StopBeforeRunEndsWithoutDialling) {
  Fixture f(true);
  EXPECT_TRUE(f.svc->IsReconnecting());  // no session yet
  // Called while Run has not started: the stop has to be remembered, so that the later Run ends at
  // once. The clock is never advanced here, so no fake time passes before the result is set.
  f.svc->GracefulClose(500ms);
  std::optional<Error> result;
  f.Start(WithCancel(Background()), result);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text(), "context canceled");
  EXPECT_TRUE(f.server.dial_times.empty());
  // A stopped service does not report reconnecting, although it never had a session.
  EXPECT_FALSE(f.svc->IsReconnecting());
}

// A device on which nothing happens until it is closed: the service's part is to open it
// before logging in, run its loop, and close it when it stops.
struct IdleDevice : vnet::Device {
  Event closed;
  // Parks the reading loop until Close sets the event, then fails as a closed device would. This
  // gives the test a read error that is caused by the stop alone.
  Awaitable<Result<std::size_t>> ReadPacket(std::span<unsigned char>) override {
    co_await closed.Wait();
    co_return Error::New("device closed");
  }
  Error WritePacket(std::span<const unsigned char>) override { return {}; }
  void Close() override { closed.Set(); }
};

TEST(Service, TheVirtualNetworkIsOpenedBeforeLoginAndAFailureEndsRun) {
  auto sink = std::make_shared<test::LogCapture>();
  log::SetSink(sink);
  std::vector<std::string> opened;
  // Builds a tune function whose device opener records the address and either fails or returns an
  // idle device. works is captured by value because the returned function outlives this call;
  // opened lives as long as the test.
  auto with_vnet = [&](bool works) {
    return [&opened, works](ServiceOptions& o) {
      o.Common->VirtualNet.Address = "100.86.0.1/24";
      o.VnetDeviceOpener = [&opened, works](const Executor&, const std::string& addr) -> Result<std::unique_ptr<vnet::Device>> {
        opened.push_back(addr);
        if (!works) return Error::New("no TUN here");
        return std::unique_ptr<vnet::Device>(std::make_unique<IdleDevice>());
      };
    };
  };
  {
    // A failing opener ends Run with the opener's own error, logged once, before any dial.
    Fixture f(true, with_vnet(false));
    std::optional<Error> result;
    f.Start(WithCancel(Background()), result);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text(), "no TUN here");
    EXPECT_EQ(sink->Count("init virtual network controller error: no TUN here"), 1u);
    EXPECT_TRUE(f.server.dial_times.empty());
  }
  {
    Fixture f(true, with_vnet(true));
    f.server.answers.push_back(msg::LoginResp{});
    auto ctx = WithCancel(Background());
    std::optional<Error> result;
    f.Start(ctx, result);
    EXPECT_EQ(sink->Count("virtual network controller start..."), 1u);
    EXPECT_EQ(f.server.dial_times.size(), 1u);
    // Cancelling after a successful login ends Run with an empty Error, unlike a cancel before the
    // first login, which yields "context canceled".
    ctx->Cancel();
    f.Settle();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result) << result->text();
    // Closing the device on stop is not a failure of the loop.
    EXPECT_EQ(sink->Count("virtual network controller exit with error"), 0u);
  }
  // One entry per Fixture: the opener ran once in each Run and got the configured address
  // unchanged.
  EXPECT_EQ(opened, (std::vector<std::string>{"100.86.0.1/24", "100.86.0.1/24"}));
  // Puts a fresh capture in place, so that later log lines do not land in this test's sink.
  log::SetSink(std::make_shared<test::LogCapture>());
}

TEST(Service, RefusedFirstLoginGivesUpWithLoginFailExit) {
  Fixture f(true);
  // A LoginResp with a non-empty Error is a refusal: the dial and the exchange succeed, yet the
  // login fails.
  msg::LoginResp refused;
  refused.Error = "authorization failed";
  f.server.answers.push_back(refused);
  std::optional<Error> result;
  f.Start(WithCancel(Background()), result);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text(),
            "login to the server failed: authorization failed. With loginFailExit enabled, no additional retries "
            "will be attempted");
  // Still one dial after Settle: the refusal was final and no second attempt was made.
  EXPECT_EQ(f.server.dial_times.size(), 1u);
}

TEST(Service, DownServerIsRetriedAfterTwoFourEightThenTenSeconds) {
  Fixture f(false);
  f.server.down = true;
  auto ctx = WithCancel(Background());
  std::optional<Error> result;
  f.Start(ctx, result);
  // Small steps matter because each dial is stamped with the clock's current time. Settling after
  // every 100 ms lets a retry run in the step in which it falls due; one large jump would stamp it
  // late and distort the gaps.
  for (int i = 0; i < 40 * 10; ++i) {  // 40 s in 100 ms steps
    f.clock.Advance(100ms);
    f.Settle();
  }
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < f.server.dial_times.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(f.server.dial_times[i] -
                                                                         f.server.dial_times[i - 1])
                       .count());
  }
  // Counted from the first dial, the attempts fall at 2, 6, 14, 24 and 34 s, so all five gaps fit
  // in the 40 s simulated.
  const std::vector<std::int64_t> want = {2000, 4000, 8000, 10000, 10000};
  ASSERT_GE(gaps.size(), want.size());
  // Only the first five gaps are compared; the size check above makes sure that resize never pads
  // the list with zeros.
  gaps.resize(want.size());
  EXPECT_EQ(gaps, want);
  ctx->Cancel();
  f.Settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text(), "context canceled");
}

TEST(Service, ReconnectCarriesTheRunIdAndTheLatestCapability) {
  // LoginFailExit is on, yet losing a session after a successful login must still lead to a
  // reconnect.
  Fixture f(true);
  msg::LoginResp ok;
  ok.RunID = "run-42";
  f.server.answers.push_back(ok);
  f.server.answers.push_back(ok);
  auto ctx = WithCancel(Background());
  std::optional<Error> result;
  f.Start(ctx, result);
  ASSERT_EQ(f.server.logins.size(), 1u);
  EXPECT_EQ(f.server.logins[0].RunID, "");
  EXPECT_EQ(f.server.logins[0].Credential, "cap-1");
  EXPECT_EQ(f.server.logins[0].Os, "linux");
  EXPECT_FALSE(f.svc->IsReconnecting());

  // An empty capability is turned down with an error; the next call stores one that only the next
  // login will carry.
  EXPECT_EQ(f.svc->UpdateRuntimeCapability("").text(), "runtime capability is required");
  ASSERT_TRUE(f.svc->UpdateRuntimeCapability("cap-2").ok());
  EXPECT_EQ(f.server.logins.size(), 1u);  // the live session is not touched

  // The first reconnect round starts as soon as the session is lost.
  f.server.DropSessions();
  f.Settle();
  // Allows at most 1 s of fake time for the new login, in case it waits briefly on the clock, and
  // stops as soon as it has arrived.
  for (int i = 0; i < 10 && f.server.logins.size() < 2; ++i) {
    f.clock.Advance(100ms);
    f.Settle();
  }
  ASSERT_EQ(f.server.logins.size(), 2u);
  EXPECT_EQ(f.server.logins[1].RunID, "run-42");
  EXPECT_EQ(f.server.logins[1].Credential, "cap-2");
  EXPECT_FALSE(f.svc->IsReconnecting());

  // A graceful close of a logged-in service makes Run return without an error.
  f.svc->GracefulClose(0ms);
  f.Settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok()) << result->text();
}

TEST(Service, ReplacedSessionsAreReleasedOnceTheyHaveEnded) {
  Fixture f(false);
  // One answer for the first login and three for the reconnects below.
  for (int i = 0; i < 4; ++i) f.server.answers.push_back(msg::LoginResp{});
  auto ctx = WithCancel(Background());
  std::optional<Error> result;
  f.Start(ctx, result);
  ASSERT_EQ(f.server.logins.size(), 1u);
  // n is the number of logins expected once this round's reconnect is done.
  for (std::size_t n = 2; n <= 4; ++n) {
    f.server.DropSessions();
    f.Settle();
    for (int i = 0; i < 10 && f.server.logins.size() < n; ++i) {
      f.clock.Advance(100ms);
      f.Settle();
    }
    ASSERT_EQ(f.server.logins.size(), n);
    // The ended sessions are gone: only the live one holds its connector.
    EXPECT_EQ(f.LiveConnectors(), 1u) << "after login " << n;
  }
  f.svc->GracefulClose(0ms);
  f.Settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(f.LiveConnectors(), 0u);
}

}  // namespace
}  // namespace brindlow::client
