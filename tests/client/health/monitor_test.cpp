/*
 * Exercises the health monitor's settings, its request header rules and its check loop. The loop
 * tests start real monitors against loopback services on one io_context, while a fake clock
 * decides when the next check or a deadline is due. A test moves that clock, runs the loop until
 * the captured log shows another check, and then compares the two callback counters. The log sink
 * is shared by the whole process and keeps counting through a test, so loops over cases note the
 * count first and wait relative to it.
 */
#include "client/health/monitor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client/health/header.h"
#include "net/tcp.h"
#include "support/log_capture.h"

namespace brindlow::health {
namespace {

using namespace std::chrono_literals;
using config::v1::HealthCheckConfig;

// The monitors are built but not started, so null callbacks are enough and no service has to
// listen at these addresses.
TEST(HealthSettings, DefaultsAndTheURLRule) {
  struct Case {
    const char* name;
    HealthCheckConfig cfg;
    std::string addr;
    Duration interval, timeout;
    std::uint64_t max_failed;
    std::string url;
  };
  // The config's numbers stand in the order timeout, failure limit, interval, while Case lists the
  // interval first: {"tcp", 2, 5, 7} expects 7s, 2s and 5. Zero and negative values both fall back
  // to 10s, 3s and 1.
  const std::vector<Case> cases = {
      {"zeros give the defaults", {"tcp", 0, 0, 0, "", {}}, "127.0.0.1:80", 10s, 3s, 1, ""},
      {"negatives give the defaults", {"tcp", -1, -2, -3, "", {}}, "127.0.0.1:80", 10s, 3s, 1, ""},
      {"configured values", {"tcp", 2, 5, 7, "", {}}, "127.0.0.1:80", 7s, 2s, 5, ""},
      {"a slash is put before a bare path", {"http", 0, 0, 0, "healthz", {}}, "127.0.0.1:8080", 10s, 3s, 1,
       "http://127.0.0.1:8080/healthz"},
      {"a leading slash is kept as it is", {"http", 0, 0, 0, "/a/b?x=1", {}}, "[::1]:81", 10s, 3s, 1,
       "http://[::1]:81/a/b?x=1"},
      {"tcp checks have no url", {"tcp", 0, 0, 0, "/ignored", {}}, "127.0.0.1:80", 10s, 3s, 1, ""},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Monitor::NewMonitor(Background(), c.addr, nullptr, nullptr, c.cfg, io.get_executor());
    EXPECT_EQ(m->interval(), c.interval);
    EXPECT_EQ(m->timeout(), c.timeout);
    EXPECT_EQ(m->maxFailedTimes(), c.max_failed);
    EXPECT_EQ(m->url(), c.url);
  }
}

TEST(HealthSettings, HeaderNamesAreCanonicalAndTheLastPairWins) {
  // A hyphen starts a new capital and an underscore does not, so "x_y-z" becomes "X_y-Z". A name
  // with a blank in it comes back unchanged, and so does the empty one.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"}, {"host", "Host"},
      {"x_y-z", "X_y-Z"},               {"bad key", "bad key"},                 {"", ""},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;

  // "x-token" and "X-TOKEN" fold into the same key, so the later value "two" replaces "one" and
  // two entries remain of three.
  const auto header = BuildHeader({{"x-token", "one"}, {"Accept", "*/*"}, {"X-TOKEN", "two"}});
  EXPECT_EQ(header, (HeaderMap{{"Accept", "*/*"}, {"X-Token", "two"}}));
}

// A local HTTP service on loopback: records each request head and answers with
// `status`, or holds the request unanswered while `answer` is false.
class FakeHttp {
 public:
  // Port 0 lets the system choose a free port, which port() then reports for the monitor's
  // address. Serve makes no progress until the test runs the loop.
  explicit FakeHttp(asio::io_context& io) : listener_(net::TcpListener::Listen(io.get_executor(), "127.0.0.1", 0)) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  // Serve leaves its loop only when an accept fails, so closing the listener is what ends it.
  ~FakeHttp() {
    if (listener_.ok()) listener_->Close();
  }
  std::uint16_t port() const { return listener_->Port(); }

  // Read when the reply is built, so it must be set before the loop runs the request.
  int status = 200;
  bool answer = true;
  std::vector<std::string> requests;
  // Owns the unanswered connections. Dropping one here would end the check early instead of
  // letting it wait.
  std::vector<net::ConnPtr> held;

  // Answers every held request now.
  void Release(asio::io_context& io) {
    // Each Reply takes its connection by value, so clearing the list afterwards drops moved-from
    // pointers and closes nothing.
    for (auto& c : held) asio::co_spawn(io, Reply(std::move(c)), asio::detached);
    held.clear();
  }

 private:
  Awaitable<void> Serve() {
    for (;;) {
      auto accept = listener_->Accept();
      auto c = co_await std::move(accept);
      if (!c.ok()) co_return;
      auto ex = co_await asio::this_coro::executor;
      // Each connection gets its own coroutine, so a slow or held request does not keep the next
      // one from being accepted.
      asio::co_spawn(ex, Read(std::move(c).value()), asio::detached);
    }
  }
  Awaitable<void> Read(net::ConnPtr c) {
    std::string head;
    char buf[1024];
    // The head may arrive in pieces. Searching everything gathered so far finds the blank line
    // even when it is split between two reads. A peer that closes before sending it records no
    // request.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) co_return;
      head.append(buf, n);
    }
    // The extra 2 keeps the line end of the last header, so a test can search for "\r\nName:
    // value\r\n" wherever the header stands.
    requests.push_back(head.substr(0, head.find("\r\n\r\n") + 2));
    if (!answer) {
      // Moving the connection out keeps it open; otherwise it would be destroyed with this
      // coroutine.
      held.push_back(std::move(c));
      co_return;
    }
    co_await Reply(std::move(c));
  }
  Awaitable<void> Reply(net::ConnPtr c) {
    const std::string body = "body of " + std::to_string(status);
    // The length is computed from the body: for status 200 the text "body of 200" gives 11.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n";
    // Integer division picks out the 3xx range: 301 / 100 is 3. The Location gives a client
    // somewhere to go, so a followed redirect would show up as a second request.
    if (status / 100 == 3) out += "Location: /elsewhere\r\n";
    out += "\r\n" + body;
    auto [ec, n] = co_await asio::async_write(*c, asio::buffer(out), kUseTuple);
    (void)ec;
    (void)n;
    c->Close();
  }

  Result<net::TcpListener> listener_;
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink(sink_);
    // Checks counts log lines, so the level is opened fully before any monitor runs.
    log::SetLevel(log::Level::Trace);
  }
  // The monitors are stopped first, and the short run then lets their coroutines wind up while the
  // counters, the clock and the sink still exist. A new sink takes the place of this test's,
  // because the logger is global.
  void TearDown() override {
    for (auto& m : monitors_) m->Stop();
    RunFor(20ms);
    log::SetLevel(log::Level::Info);
    log::SetSink(std::make_shared<test::LogCapture>());
  }

  // The callbacks capture the fixture, so the monitor is also kept in monitors_ for TearDown to
  // stop. A test that stops its monitor itself therefore causes a second Stop.
  std::shared_ptr<Monitor> Start(const HealthCheckConfig& cfg, const std::string& addr) {
    auto m = Monitor::NewMonitor(
        Background(), addr, [this] { ++normal_; }, [this] { ++failed_; }, cfg, io_.get_executor(), clock_);
    monitors_.push_back(m);
    m->Start();
    return m;
  }

  // Runs the loop until pred holds (real time is only a guard against hangs).
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    // The limit is measured on the real clock, since the fake one stands still here. pred is
    // looked at between slices of 5 ms, so a little more work may run after it became true.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.run_for(5ms);
      // A context that ran out of work stays stopped, and each later run_for would return at once
      // without a restart.
      if (io_.stopped()) io_.restart();
    }
    return true;
  }
  // Lets real time pass without moving the fake clock, which gives an unwanted check or callback
  // the chance to appear.
  void RunFor(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }
  std::size_t Checks() { return sink_->Count("do one health check"); }
  bool WaitChecks(std::size_t n) { return RunUntil([&] { return Checks() >= n; }); }
  void Advance(Duration d) { clock_.Advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(d)); }

  // A loopback port with nothing listening on it.
  std::uint16_t ClosedPort() {
    auto l = net::TcpListener::Listen(io_.get_executor(), "127.0.0.1", 0);
    const auto port = l->Port();
    l->Close();
    return port;
  }

  // Declared first and so destroyed last, after the monitors built on its executor.
  asio::io_context io_;
  FakeClock clock_{std::chrono::system_clock::time_point{} + 1000h};
  std::shared_ptr<test::LogCapture> sink_ = std::make_shared<test::LogCapture>();
  std::vector<std::shared_ptr<Monitor>> monitors_;
  int normal_ = 0, failed_ = 0;
};

// With a limit of 3, failures one and two are silent and the third reports. A success then reports
// healthy but leaves the count at 3, so the next failure is the fourth and reports at once. In the
// second scenario two failures before any success and one after it make 3.
TEST_F(MonitorTest, ReportsOnlyChangesAndCountsFailuresWithoutReset) {
  // One check per step, 10 s apart on the clock; the service is up or down for it.
  struct Step {
    const char* what;
    bool up;
    int normal, failed;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Scenario> scenarios = {
      {"healthy from the start",
       {
           {"first success reports healthy", true, 1, 0},
           {"success while healthy reports nothing", true, 1, 0},
           {"first failure: below maxFailed", false, 1, 0},
           {"second failure: below maxFailed", false, 1, 0},
           {"third failure reports failed", false, 1, 1},
           {"failure while failed reports nothing", false, 1, 1},
           {"recovery reports healthy", true, 2, 1},
           {"the count is not reset: one failure reports failed", false, 2, 2},
       }},
      {"down from the start",
       {
           {"down: nothing reported", false, 0, 0},
           {"still down: still nothing", false, 0, 0},
           {"first success reports healthy", true, 1, 0},
           {"failures before the first success count too", false, 1, 1},
       }},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    normal_ = failed_ = 0;
    // The port is fixed before the first step, so the service can go down and come back at the
    // address the monitor already has.
    const auto port = ClosedPort();
    const auto before = Checks();
    HealthCheckConfig cfg;
    cfg.Type = "tcp";
    cfg.MaxFailed = 3;
    std::optional<net::TcpListener> service;
    std::shared_ptr<Monitor> m;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const auto& s = sc.steps[i];
      SCOPED_TRACE(s.what);
      // Nobody accepts on this listener. The system completes the handshake from the backlog,
      // which is enough for a connection to succeed.
      if (s.up && !service) {
        auto l = net::TcpListener::Listen(io_.get_executor(), "127.0.0.1", port);
        ASSERT_TRUE(l.ok()) << l.error().text();
        service.emplace(std::move(l).value());
      }
      if (!s.up && service) {
        service->Close();
        service.reset();
      }
      // The first check runs on Start without any clock movement. Later ones need 10 s, the
      // default interval, because the config leaves it at zero. The service is switched before
      // either, so the check meets the state of its step.
      if (i == 0) {
        m = Start(cfg, "127.0.0.1:" + std::to_string(port));
      } else {
        Advance(10s);
      }
      ASSERT_TRUE(WaitChecks(before + i + 1));
      EXPECT_EQ(normal_, s.normal);
      EXPECT_EQ(failed_, s.failed);
    }
    // A monitor left running would add its checks to the count the next scenario waits on.
    m->Stop();
  }
  // The scenarios add up: 2 and 1 changes to success, 2 and 1 to failed.
  EXPECT_EQ(sink_->Count("health check status change to success"), 3u);
  EXPECT_EQ(sink_->Count("health check status change to failed"), 3u);
  EXPECT_GT(sink_->Count("do one health check failed: dial tcp 127.0.0.1:"), 0u);
}

TEST_F(MonitorTest, NextCheckWaitsForTheIntervalOnTheClock) {
  FakeHttp svc(io_);
  HealthCheckConfig cfg;
  cfg.Type = "tcp";
  cfg.IntervalSeconds = 30;
  Start(cfg, "127.0.0.1:" + std::to_string(svc.port()));
  ASSERT_TRUE(WaitChecks(1));
  // 29 s is one short of the interval. The run that follows would expose an early check, and the
  // last second then makes it due.
  Advance(29s);
  RunFor(100ms);
  EXPECT_EQ(Checks(), 1u);
  Advance(1s);
  EXPECT_TRUE(WaitChecks(2));
}

TEST_F(MonitorTest, HTTPCheckSendsThePathAndHeadersAndNeedsA2xx) {
  struct Case {
    int status;
    int normal;
    std::string failure;
  };
  // 200 and 299 are the two ends of the accepted range, and 301 shows that a redirect counts as a
  // failure.
  const std::vector<Case> cases = {
      {200, 1, ""},
      {204, 1, ""},
      {299, 1, ""},
      {301, 0, "do http health check, StatusCode is [301] not 2xx"},
      {404, 0, "do http health check, StatusCode is [404] not 2xx"},
      {503, 0, "do http health check, StatusCode is [503] not 2xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttp svc(io_);
    svc.status = c.status;
    normal_ = 0;
    const auto before = Checks();
    HealthCheckConfig cfg;
    cfg.Type = "http";
    cfg.Path = "status?deep=1";
    cfg.HTTPHeaders = {{"x-probe", "yes"}, {"host", "svc.internal"}};
    auto m = Start(cfg, "127.0.0.1:" + std::to_string(svc.port()));
    ASSERT_TRUE(WaitChecks(before + 1));
    m->Stop();
    EXPECT_EQ(normal_, c.normal);
    if (!c.failure.empty()) {
      // The sink is not emptied between cases, but each failing status occurs once in the table,
      // so the total stays 1.
      EXPECT_EQ(sink_->Count("do one health check failed: " + c.failure), 1u);
    }

    ASSERT_EQ(svc.requests.size(), 1u);  // a redirect is not followed
    const std::string& req = svc.requests[0];
    EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /status?deep=1 HTTP/1.1");
    EXPECT_NE(req.find("\r\nHost: svc.internal\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nX-Probe: yes\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.find("127.0.0.1"), std::string::npos) << req;  // the Host entry replaces the address
  }
}

TEST_F(MonitorTest, HostDefaultsToTheAddress) {
  FakeHttp svc(io_);
  HealthCheckConfig cfg;
  cfg.Type = "http";
  cfg.Path = "/";
  Start(cfg, "127.0.0.1:" + std::to_string(svc.port()));
  ASSERT_TRUE(WaitChecks(1));
  ASSERT_EQ(svc.requests.size(), 1u);
  // The default Host carries the port as well as the address.
  EXPECT_NE(svc.requests[0].find("\r\nHost: 127.0.0.1:" + std::to_string(svc.port()) + "\r\n"), std::string::npos)
      << svc.requests[0];
  EXPECT_EQ(normal_, 1);
}

TEST_F(MonitorTest, ACheckEndsAtTheDeadlineOnTheClock) {
  struct Case {
    int timeout_seconds;
    Duration timeout;
  };
  // A timeout of 0 takes the default of 3 s, so the clock stops at 2.9 s, where the check must
  // still wait, and then reaches 3 s.
  for (const auto& c : std::vector<Case>{{0, 3s}, {5, 5s}}) {
    SCOPED_TRACE(c.timeout_seconds);
    FakeHttp svc(io_);
    svc.answer = false;
    const auto before = Checks();
    const auto timeouts_before = sink_->Count("i/o timeout");
    HealthCheckConfig cfg;
    cfg.Type = "http";
    cfg.Path = "/";
    cfg.TimeoutSeconds = c.timeout_seconds;
    auto m = Start(cfg, "127.0.0.1:" + std::to_string(svc.port()));
    // The request has to be out before the clock moves, so that the check is already under way and
    // the step counts against its deadline.
    ASSERT_TRUE(RunUntil([&] { return svc.requests.size() == 1; }));
    Advance(c.timeout - 100ms);
    RunFor(100ms);
    EXPECT_EQ(Checks(), before);  // still waiting for the answer
    Advance(100ms);
    ASSERT_TRUE(WaitChecks(before + 1));
    EXPECT_EQ(sink_->Count("i/o timeout"), timeouts_before + 1);
    EXPECT_EQ(normal_, 0);
    m->Stop();
  }
}

TEST_F(MonitorTest, AStoppedMonitorCallsNothingBack) {
  FakeHttp svc(io_);
  svc.answer = false;
  HealthCheckConfig cfg;
  cfg.Type = "http";
  cfg.Path = "/";
  auto m = Start(cfg, "127.0.0.1:" + std::to_string(svc.port()));
  ASSERT_TRUE(RunUntil([&] { return svc.requests.size() == 1; }));
  m->Stop();  // while the check waits for its answer
  // The late answer is a 200, which would have reported healthy had the monitor still been
  // listening.
  svc.Release(io_);
  RunFor(200ms);
  // Six default intervals, so a monitor that kept its schedule would have sent another request.
  Advance(60s);
  RunFor(100ms);
  EXPECT_EQ(normal_, 0);
  EXPECT_EQ(Checks(), 0u);
  EXPECT_EQ(svc.requests.size(), 1u);
}

TEST_F(MonitorTest, UnknownTypeFailsEveryCheck) {
  HealthCheckConfig cfg;
  cfg.Type = "udp";
  Start(cfg, "127.0.0.1:1");
  ASSERT_TRUE(WaitChecks(1));
  EXPECT_EQ(sink_->Count("do one health check failed: error health check type"), 1u);
  // The failure limit defaults to 1, yet nothing is reported, because the monitor has not been
  // healthy before.
  EXPECT_EQ(normal_ + failed_, 0);
}

}  // namespace
}  // namespace brindlow::health
