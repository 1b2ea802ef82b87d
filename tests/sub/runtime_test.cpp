// The desktop runtime end to end: a local HTTPS configuration service serving a
// snapshot the test changes, real ryxs servers, echo services behind the tunnels,
// and the runtime's own services in this process.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/hex.h"
#include "base/runtime.h"
#include "bootstrap/client.h"
#include "bootstrap/config_service.h"
#include "client/startup.h"
#include "sub/bootstrap_runtime.h"
#include "sub/client_node_service.h"
#include "sub/run_desktop.h"
#include "support/fixture.h"
#include "support/log_capture.h"

namespace brindlow::sub {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using itest::LocalService;
using itest::ServiceKind;
using itest::Socket;

constexpr const char* kAccount = "alice";
constexpr const char* kPassword = "pw-Secret-42";

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One node's configuration text: a ryxs on loopback and tcp proxies to local ports.
std::string NodeText(std::uint16_t server_port, const std::vector<std::pair<std::string, std::uint16_t>>& proxies) {
  std::string t = "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(server_port) + "\n";
  // With loginFailExit off, a node keeps trying when its login fails instead of ending the run.
  // DesktopRunEndsWhenAServiceGivesUp replaces exactly this spelling, so keep the two in step.
  t += "auth.token = \"" + std::string(itest::kToken) + "\"\nloginFailExit = false\ntransport.tls.enable = false\n";
  for (const auto& [name, port] : proxies) {
    // remotePort 0 lets the server choose a free port, which is why tests take the port from
    // WaitProxyStarted.
    t += "[[proxies]]\nname = \"" + name + "\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
         std::to_string(port) + "\nremotePort = 0\n";
  }
  return t;
}

// One text goes directly into the snapshot as `content`; several become children under `configs`,
// each with its own hash. The default lifetime of a day keeps the capability far from expiry, so
// an unchanged snapshot is not offered again.
Json Snapshot(const std::vector<std::string>& contents, const std::string& capability = "cap-first",
              std::int64_t expires_in = 24 * 3600) {
  // The version is the same in every snapshot, so a change shows only in the texts, their hashes
  // and the capability.
  Json s = {{"version", "1"}, {"tunnelVersion", "t"}, {"runtimeCapability", capability},
            {"runtimeCapabilityExpiresAt", UnixNow() + expires_in}};
  if (contents.size() == 1) {
    s["content"] = contents[0];
    s["sha256"] = Sha256Hex(contents[0]);
  } else {
    Json children = Json::array();
    for (const auto& c : contents) children.push_back({{"version", "1"}, {"content", c}, {"sha256", Sha256Hex(c)}});
    s["configs"] = children;
  }
  return s;
}

// A configuration text in JSON form whose string value breaks off at a raw line
// break, holding `secrets`: the kind of text whose parse error may quote it.
std::string BrokenJSONText(const std::string& secrets) {
  // `secrets` is inserted without escaping, so it must not contain a quote or a backslash. The raw
  // line break alone makes the text invalid, because JSON does not allow control characters inside
  // a string.
  return "{\"serverAddr\": \"127.0.0.1\", \"user\": \"" + secrets + "\n\"}";
}

// Sends the body exactly as given; the wrapper with `code` and `data` is added by Serve.
test::ServiceReply Envelope(const Json& body) {
  test::ServiceReply r;
  r.body = body.dump();
  return r;
}

// A real service seen through the runtime, with what the runtime asked of it.
class RecordingNode : public NodeService {
 public:
  explicit RecordingNode(NodeServicePtr inner) : inner_(std::move(inner)) {}
  std::optional<proxy::WorkingStatus> getProxyStatus(const std::string& name) override {
    return inner_->getProxyStatus(name);
  }
  bool IsReconnecting() override { return inner_->IsReconnecting(); }
  Awaitable<Error> Run(ContextPtr ctx) override {
    // `running` drops only after the inner Run has returned, so zero means that the real service
    // has ended, not merely that it was told to close.
    ++running;
    Error err = co_await inner_->Run(std::move(ctx));
    --running;
    co_return err;
  }
  Error UpdateRuntimeCapability(const std::string& capability) override {
    {
      // The lock covers only the list and is released before the real service is called, so a slow
      // call cannot block a test that reads the list.
      std::lock_guard lock(mu);
      capabilities.push_back(capability);
    }
    return inner_->UpdateRuntimeCapability(capability);
  }
  Error UpdateAllConfigurer(const config::validation::ProxyList& proxies,
                            const config::validation::VisitorList& visitors) override {
    ++updates;
    return inner_->UpdateAllConfigurer(proxies, visitors);
  }
  void GracefulClose(Duration d) override {
    ++closes;
    inner_->GracefulClose(d);
  }

  // Guards `capabilities`, and tests take it themselves to read the list. The counters are atomic
  // and are read without it.
  std::mutex mu;
  std::vector<std::string> capabilities;
  std::atomic<int> running{0}, updates{0}, closes{0};

 private:
  NodeServicePtr inner_;
};

// Runs the runtime on rt_'s executor while the test body waits on its own thread. The two meet
// through the reports, nodes and creation count under mu_, and through the future that holds the
// run's result. A test serves a snapshot, starts the run and waits for a report; for a change it
// takes a Mark, serves again, calls Poll and waits for a report after the mark.
class Runtime : public itest::EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    client::StartUp();
  }
  void TearDown() override {
    // The run has to end first: its callbacks use this object, and the search for secrets should
    // see the complete list of reports.
    StopRun();
    ExpectNoSecretInReports();
    EndToEnd::TearDown();
  }

  // ---- the configuration service
  void Serve(const Json& snapshot) { Answer(Envelope(Json{{"code", 0}, {"data", snapshot}})); }
  void Answer(test::ServiceReply reply) {
    // The handler keeps its own copy of the reply and gives it to every request until the next
    // Answer, so an unchanged snapshot can be polled repeatedly.
    service_.SetHandler([reply](const test::ServiceRequest&) { return reply; });
  }

  // ---- reports
  void OnStatus(const DesktopStatus& st) {
    std::lock_guard lock(mu_);
    reports_.push_back(st);
    cv_.notify_all();
  }
  // The index the next report will get. Taken before a change and passed to WaitReport or Reports,
  // it keeps earlier reports from satisfying a later check.
  std::size_t Mark() {
    std::lock_guard lock(mu_);
    return reports_.size();
  }
  // The first report from `from` on that satisfies pred.
  std::optional<DesktopStatus> WaitReport(std::size_t from, const std::function<bool(const DesktopStatus&)>& pred,
                                          std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    std::optional<DesktopStatus> found;
    // Each wake-up scans again from `from`, so a report that arrived before the call counts too,
    // and a limit of zero just checks what is there. pred runs with mu_ held, so it must not call
    // Mark, Reports, node or creations, which would lock mu_ again.
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < reports_.size(); ++i) {
        if (pred(reports_[i])) {
          found = reports_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<DesktopStatus> Reports(std::size_t from = 0) {
    std::lock_guard lock(mu_);
    // `from` must not exceed the number of reports. A value from Mark never does, because reports
    // are only ever appended.
    return {reports_.begin() + static_cast<std::ptrdiff_t>(from), reports_.end()};
  }
  // The report of an applied snapshot (the poll itself may report changed counts first).
  static bool Applied(const DesktopStatus& st) {
    // The state alone is not enough, since a poll that only sees changed counts also reports
    // "configured". The message says that the configuration is synced while the services are still
    // connecting.
    return st.State == "configured" && st.Message == "配置已同步；服务正在连接或重连，隧道在线状态尚未核验";
  }
  static bool AllOnline(const DesktopStatus& st, int n) {
    return st.State == "online" && st.Message == "全部隧道在线（" + std::to_string(n) + " 条）";
  }
  void ExpectNoSecretInReports() {
    for (const auto& st : Reports()) {
      // Searching the serialized report covers its fields in one go, including the log text and
      // the node list.
      const std::string text = json::Marshal(st);
      EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
      // Each capability in these tests that is not blank starts with "cap-", so one search covers
      // them. A new test has to keep the prefix or this check misses its value.
      EXPECT_EQ(text.find("cap-"), std::string::npos) << text;
    }
  }

  // ---- the run: the runtime's own services (recorded), polling on a fake clock
  // that Poll moves, everything else on real time.
  void StartRun() {
    auto c = bootstrap::NewClient(rt_, service_.url(), bootstrap::HttpClient{10s, service_.ca_file(), {}}, 10s, "");
    ASSERT_TRUE(c.ok()) << c.error().text();
    BootstrapRuntimeOptions o;
    o.runtime = &rt_;
    // The real monitor with a fake clock: its 10 seconds pass only when Poll advances poll_clock_,
    // so a test decides when each fetch happens.
    o.ops.monitor = [this](ContextPtr ctx, Duration interval, bootstrap::MonitorFetch fetch,
                           bootstrap::MonitorApply apply) {
      return bootstrap::Monitor(std::move(ctx), interval, std::move(fetch), std::move(apply), poll_clock_);
    };
    o.ops.newServices = [this](const ConfigList& configs, const WorkConnObserver& observer) -> Result<ServiceList> {
      auto made = newServicesWithWorkConnObserver(rt_, configs, observer);
      if (!made.ok()) return made.error();
      ServiceList out;
      // The test thread reads nodes_ and creations_ while the run goes on, so both change under
      // mu_. The lock comes after the services are made, so that work does not hold up the
      // reports.
      std::lock_guard lock(mu_);
      // Counted only after the services were made successfully, so a failed attempt leaves the
      // number as it was.
      ++creations_;
      for (auto& s : *made) {
        // The runtime gets the recorder in place of the service and nodes_ keeps a second
        // reference, so a test can still read the counters of a service the runtime has dropped.
        // Nodes stay in order of creation: after a replacement of one service, node(0) is the old
        // one and node(1) the new one.
        nodes_.push_back(std::make_shared<RecordingNode>(s));
        out.push_back(nodes_.back());
      }
      return out;
    };
    // The client and the options are moved out on the first call, so this function can run only
    // once. That is enough, as Launch calls it once.
    Launch([this, client = std::move(c).value(), o]() mutable {
      return runRemoteBootstrapContext(ctx_, std::move(client), kAccount, kPassword,
                                       [this](const DesktopStatus& st) { OnStatus(st); }, std::move(o));
    });
  }
  // The production entry with its own defaults (real 10-second polling).
  void StartDesktop() {
    Launch([this] {
      // ctx_ is read when the coroutine starts on the executor, so a test that wants a fresh
      // context must assign it before this call.
      return RunDesktop(rt_, ctx_, DesktopRunOptions{service_.url(), service_.ca_file()}, kAccount, kPassword,
                        [this](const DesktopStatus& st) { OnStatus(st); });
    });
  }
  void Launch(std::function<Awaitable<Error>()> run) {
    // The promise is shared so that it lives until the coroutine has set it, even if the fixture
    // has replaced its future by then.
    auto done = std::make_shared<std::promise<Error>>();
    done_future_ = done->get_future();
    // Clears the result of an earlier run, since some tests run several in turn. The earlier run
    // must have ended, because its future is replaced here and could no longer be waited for.
    result_.reset();
    asio::co_spawn(
        rt_.executor(),
        [done, run = std::move(run)]() -> Awaitable<void> {
          Error err = co_await run();
          done->set_value(err);
        },
        asio::detached);
  }
  // The run's result, once it returned by itself or after the context was cancelled.
  std::optional<Error> RunResult(std::chrono::seconds limit = 30s) {
    // A future gives its value only once, so the result is kept. TearDown asks again after a test
    // has already read it.
    if (result_) return result_;
    // Waiting on a future that was never set is undefined, so callers must have launched a run;
    // StopRun checks started() first.
    if (done_future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    result_ = done_future_.get();
    return result_;
  }
  void StopRun() {
    ctx_->Cancel();
    if (started()) {
      EXPECT_TRUE(RunResult().has_value()) << "the run did not end after its context was cancelled";
    }
  }
  // After get() the future is no longer valid, so a finished run is recognized by its kept result.
  bool started() { return result_ || done_future_.valid(); }

  // One poll of the monitor: moves the fake clock past the interval and waits until
  // the fetch (and apply) ran and the monitor sleeps again.
  void Poll() {
    // The monitor must already be sleeping on the fake clock. If the time moved earlier, it would
    // start its sleep from the new time and the poll would not come.
    ASSERT_TRUE(WaitFor([&] { return poll_clock_.Sleepers() == 1; })) << "the monitor is not waiting";
    const std::size_t before = service_.Requests().size();
    poll_clock_.Advance(10s);
    // Both conditions are needed: the sleeper count alone could still be the sleep from before the
    // advance, and the request count alone would be satisfied before the snapshot was applied.
    ASSERT_TRUE(WaitFor([&] { return service_.Requests().size() > before && poll_clock_.Sleepers() == 1; }))
        << "no poll";
  }
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      // The condition is tested at least once, and the limit is looked at only after it has
      // failed.
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<RecordingNode> node(std::size_t i) {
    std::lock_guard lock(mu_);
    // Null until the services exist, so tests wait for a started tunnel or an applied snapshot
    // before they use the pointer.
    return i < nodes_.size() ? nodes_[i] : nullptr;
  }
  int creations() {
    std::lock_guard lock(mu_);
    return creations_;
  }

  // Declared first and therefore destroyed last, after the nodes and the context that were used
  // with it.
  NetRuntime rt_;
  test::ConfigService service_{[](const test::ServiceRequest&) { return test::ServiceReply{}; }};
  FakeClock poll_clock_{std::chrono::system_clock::now()};
  ContextPtr ctx_ = WithCancel(Background());
  LocalService echo_a_{ServiceKind::kEcho};
  LocalService echo_b_{ServiceKind::kEcho};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DesktopStatus> reports_;
  std::vector<std::shared_ptr<RecordingNode>> nodes_;
  int creations_ = 0;
  std::future<Error> done_future_;
  std::optional<Error> result_;
};

TEST_F(Runtime, TunnelAddedInPlaceWhileAnotherKeepsCarryingData) {
  auto& server = StartServer({});
  Serve(Snapshot({NodeText(server.bind_port(), {{"alpha", echo_a_.port()}})}));
  StartRun();

  auto syncing = WaitReport(0, [](const DesktopStatus& s) { return s.State == "syncing"; });
  ASSERT_TRUE(syncing);
  EXPECT_EQ(syncing->Message, "正在认证并同步配置");
  auto configured = WaitReport(0, Applied);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->Message, "配置已同步；服务正在连接或重连，隧道在线状态尚未核验");
  EXPECT_EQ(configured->Services, 1);
  EXPECT_EQ(configured->TunnelCount, 1);
  const std::string node_name = "127.0.0.1:" + std::to_string(server.bind_port());
  ASSERT_TRUE(configured->Nodes.has_value());
  ASSERT_EQ(configured->Nodes->size(), 1u);
  EXPECT_EQ((*configured->Nodes)[0].Name, node_name);

  const auto alpha_port = server.WaitProxyStarted("alpha");
  ASSERT_NE(alpha_port, 0);
  ASSERT_TRUE(WaitReport(0, [](const DesktopStatus& s) { return AllOnline(s, 1); }));
  auto held = Socket::Connect(alpha_port);
  ASSERT_TRUE(held);
  ASSERT_EQ(itest::EchoRoundTrip(*held, "before the change"), "");
  // A report with an empty state carries only a log line. This one tells that a new connection
  // arrived on alpha, together with the node it came through.
  ASSERT_TRUE(WaitReport(0, [&](const DesktopStatus& s) {
    return s.State.empty() && s.Log.ends_with("[INFO] [节点 " + node_name + "] [隧道 alpha] 新连接到达");
  }));

  // Taken before the new snapshot is served, so the Applied report of the first one cannot be
  // mistaken for the second.
  const std::size_t mark = Mark();
  Serve(Snapshot({NodeText(server.bind_port(), {{"alpha", echo_a_.port()}, {"beta", echo_b_.port()}})}));
  Poll();
  auto updated = WaitReport(mark, Applied);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->TunnelCount, 2);
  const auto beta_port = server.WaitProxyStarted("beta");
  ASSERT_NE(beta_port, 0);
  EXPECT_TRUE(itest::WaitEcho(beta_port));
  ASSERT_TRUE(WaitReport(mark, [](const DesktopStatus& s) { return AllOnline(s, 2); }));

  // The same service, updated in place: the held connection never noticed.
  EXPECT_EQ(creations(), 1);
  EXPECT_EQ(node(0)->closes, 0);
  EXPECT_GE(node(0)->updates, 1);
  EXPECT_EQ(itest::EchoRoundTrip(*held, "after the change"), "");
  // Still one accepted connection at the local service, so the data after the change used the same
  // local leg and not a new one.
  EXPECT_EQ(echo_a_.Accepted(), 1u);
}

TEST_F(Runtime, ServerPortChangeReplacesTheServices) {
  auto& first = StartServer({}, "ryxs-one");
  auto& second = StartServer({}, "ryxs-two");
  Serve(Snapshot({NodeText(first.bind_port(), {{"alpha", echo_a_.port()}})}));
  StartRun();
  ASSERT_NE(first.WaitProxyStarted("alpha"), 0);
  ASSERT_TRUE(WaitReport(0, [](const DesktopStatus& s) { return AllOnline(s, 1); }));

  const std::size_t mark = Mark();
  Serve(Snapshot({NodeText(second.bind_port(), {{"alpha", echo_a_.port()}})}));
  Poll();
  const auto moved = second.WaitProxyStarted("alpha");
  ASSERT_NE(moved, 0);
  EXPECT_TRUE(itest::WaitEcho(moved));
  EXPECT_TRUE(first.process().WaitLine(itest::Stream::kOut, "\"event\":\"proxy_closed\""));
  EXPECT_EQ(creations(), 2);
  // One service on each side of the change, and only the old one was told to close.
  EXPECT_EQ(node(0)->closes, 1);  // the old service, stopped once the new one existed
  EXPECT_EQ(node(1)->closes, 0);
  // Closing is a request, and Run returns some time later, so this waits instead of comparing at
  // once.
  EXPECT_TRUE(WaitFor([&] { return node(0)->running == 0; }));
  auto configured = WaitReport(mark, Applied);
  ASSERT_TRUE(configured);
  EXPECT_EQ((*configured->Nodes)[0].Name, "127.0.0.1:" + std::to_string(second.bind_port()));
}

TEST_F(Runtime, RenewedCapabilityIsHandedOverWithoutRestart) {
  auto& server = StartServer({});
  const std::string text = NodeText(server.bind_port(), {{"alpha", echo_a_.port()}});
  Serve(Snapshot({text}, "cap-expiring", 4 * 60));  // within five minutes: offered again at the next poll
  StartRun();
  const auto port = server.WaitProxyStarted("alpha");
  ASSERT_NE(port, 0);
  ASSERT_TRUE(WaitReport(0, [](const DesktopStatus& s) { return AllOnline(s, 1); }));  // the client took the tunnel
  auto held = Socket::Connect(port);
  ASSERT_TRUE(held);
  ASSERT_EQ(itest::EchoRoundTrip(*held, "x"), "");

  Serve(Snapshot({text}, "  cap-renewed  "));
  Poll();
  auto n = node(0);
  ASSERT_TRUE(n);
  {
    std::lock_guard lock(n->mu);
    // The list holds only the renewed value, without its surrounding blanks. The first capability
    // is not in it, so it did not come through this call.
    EXPECT_EQ(n->capabilities, std::vector<std::string>{"cap-renewed"});
  }
  EXPECT_EQ(creations(), 1);
  EXPECT_EQ(n->closes, 0);
  EXPECT_EQ(n->updates, 0);  // same change key: the proxies are not touched

  // Far from expiry now: the unchanged snapshot is not applied again.
  Poll();
  {
    std::lock_guard lock(n->mu);
    EXPECT_EQ(n->capabilities.size(), 1u);
  }
  EXPECT_EQ(itest::EchoRoundTrip(*held, "still here"), "");
}

TEST_F(Runtime, BlankContentsStopEveryServiceAndPollingGoesOn) {
  auto& server = StartServer({});
  Serve(Snapshot({NodeText(server.bind_port(), {{"alpha", echo_a_.port()}})}));
  StartRun();
  ASSERT_NE(server.WaitProxyStarted("alpha"), 0);

  std::size_t mark = Mark();
  // One empty text is a valid snapshot with no services, unlike a failed one, so the old service
  // is stopped instead of kept.
  Serve(Snapshot({""}));
  Poll();
  auto empty = WaitReport(mark, Applied);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Services, 0);
  EXPECT_EQ(empty->TunnelCount, 0);
  EXPECT_TRUE(empty->Log.ends_with("[INFO] 当前暂无可用隧道：服务 0 个，10 秒后继续同步")) << empty->Log;
  EXPECT_TRUE(server.process().WaitLine(itest::Stream::kOut, "\"event\":\"proxy_closed\""));
  EXPECT_EQ(node(0)->closes, 1);
  EXPECT_TRUE(WaitFor([&] { return node(0)->running == 0; }));

  // A later snapshot with a blank capability is refused; the run goes on.
  mark = Mark();
  Serve(Snapshot({NodeText(server.bind_port(), {{"alpha", echo_a_.port()}})}, " "));
  Poll();
  auto degraded = WaitReport(mark, [](const DesktopStatus& s) { return s.State == "degraded"; });
  ASSERT_TRUE(degraded);
  EXPECT_EQ(degraded->Message, "配置更新失败，继续运行上一次有效配置");
  EXPECT_TRUE(degraded->Log.ends_with("[WARN] 配置更新失败，继续运行上一次有效配置并等待下次同步：远程配置响应缺少运行凭据"))
      << degraded->Log;
  // The refused snapshot made no services: the count is still the one from the first snapshot.
  EXPECT_EQ(creations(), 1);

  // And tunnels come back with the next good snapshot.
  Serve(Snapshot({NodeText(server.bind_port(), {{"alpha", echo_a_.port()}})}));
  Poll();
  // The 2 asks for the second start of alpha, since the server already announced the first one
  // before the blank snapshot.
  const auto port = server.WaitProxyStarted("alpha", 2);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(itest::WaitEcho(port));
  EXPECT_EQ(creations(), 2);
  // A limit of zero only asks whether the run has ended and does not wait for it.
  EXPECT_FALSE(RunResult(0s).has_value());  // still running
}

TEST_F(Runtime, UnparsableUpdateIsReportedWithoutTheRunsSecrets) {
  auto& server = StartServer({});
  Serve(Snapshot({NodeText(server.bind_port(), {{"alpha", echo_a_.port()}})}, "cap-first"));
  StartRun();
  const auto port = server.WaitProxyStarted("alpha");
  ASSERT_NE(port, 0);

  // The text holds the applied capability, the offered one and the password.
  const std::size_t mark = Mark();
  Serve(Snapshot({BrokenJSONText("cap-first cap-second " + std::string(kPassword))}, "cap-second"));
  Poll();
  auto degraded = WaitReport(mark, [](const DesktopStatus& s) { return s.State == "degraded"; });
  ASSERT_TRUE(degraded);
  // Searches for the fixed part instead of comparing the end, because the parser's own description
  // follows it. The next two checks look at that description.
  EXPECT_NE(degraded->Log.find("[WARN] 配置更新失败，继续运行上一次有效配置并等待下次同步：bootstrap configuration parsing failed"),
            std::string::npos)
      << degraded->Log;
  EXPECT_EQ(degraded->Log.find("cap-"), std::string::npos) << degraded->Log;
  EXPECT_EQ(degraded->Log.find(kPassword), std::string::npos) << degraded->Log;
  EXPECT_TRUE(itest::WaitEcho(port));  // the previous snapshot keeps running
}

TEST_F(Runtime, RetryablePollFailureKeepsTheTunnels) {
  auto& server = StartServer({});
  Serve(Snapshot({NodeText(server.bind_port(), {{"alpha", echo_a_.port()}})}));
  StartRun();
  const auto port = server.WaitProxyStarted("alpha");
  ASSERT_NE(port, 0);
  ASSERT_TRUE(WaitReport(0, [](const DesktopStatus& s) { return AllOnline(s, 1); }));

  // Unchanged snapshots: the first poll may tell that the tunnel came online since
  // the apply; the next one has nothing new to say.
  auto changed = [](const DesktopStatus& s) { return s.Message == "配置同步状态有变化；隧道在线状态以实际代理状态为准"; };
  Poll();
  if (auto first = WaitReport(0, changed, std::chrono::seconds(0))) {
    EXPECT_EQ(first->State, "configured");
    EXPECT_TRUE(first->Log.ends_with("[INFO] 配置同步正常：服务 1 个，隧道 1 条（在线 1 / 连接中 0 / 离线 0）")) << first->Log;
  }
  std::size_t mark = Mark();
  Poll();
  // Covers both kinds of report a poll could add: changed counts and a newly applied snapshot.
  for (const auto& st : Reports(mark)) EXPECT_FALSE(changed(st) || Applied(st)) << st.Message;

  mark = Mark();
  test::ServiceReply busy;
  busy.status = 503;
  // The service's message holds the password, so passing its words on to the desktop would be
  // caught here by the fixed log text and again in TearDown.
  busy.body = Json{{"code", 503}, {"message", "maintenance for " + std::string(kPassword)}}.dump();
  Answer(busy);
  Poll();
  auto err = WaitReport(mark, [](const DesktopStatus& s) { return s.State == "sync-error"; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "配置同步失败；如已有有效配置则继续运行");
  EXPECT_TRUE(err->Log.ends_with("[WARN] 配置同步失败：配置同步暂时不可用，10 秒后自动重试")) << err->Log;
  // A failed fetch ends the run only when no snapshot has been applied yet; here one has, so
  // polling goes on and the tunnel still carries data.
  EXPECT_FALSE(RunResult(0s).has_value());
  EXPECT_TRUE(itest::WaitEcho(port));
}

TEST_F(Runtime, CancellationLeavesNoServiceRunning) {
  auto& one = StartServer({}, "ryxs-one");
  auto& two = StartServer({}, "ryxs-two");
  // Two texts make the form with `configs`, which gives one service for each server.
  Serve(Snapshot({NodeText(one.bind_port(), {{"alpha", echo_a_.port()}}),
                  NodeText(two.bind_port(), {{"beta", echo_b_.port()}})}));
  StartRun();
  ASSERT_NE(one.WaitProxyStarted("alpha"), 0);
  ASSERT_NE(two.WaitProxyStarted("beta"), 0);
  ASSERT_TRUE(WaitReport(0, [](const DesktopStatus& s) { return AllOnline(s, 2); }));
  EXPECT_EQ(node(0)->running + node(1)->running, 2);

  ctx_->Cancel();
  auto r = RunResult();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok()) << r->text();
  // Compared without waiting: once the run has returned, both services must already have ended.
  // ServerPortChangeReplacesTheServices has to wait because there the run goes on.
  EXPECT_EQ(node(0)->running + node(1)->running, 0);
  EXPECT_EQ(node(0)->closes + node(1)->closes, 2);
  EXPECT_TRUE(one.process().WaitLine(itest::Stream::kOut, "\"event\":\"proxy_closed\""));
  EXPECT_TRUE(two.process().WaitLine(itest::Stream::kOut, "\"event\":\"proxy_closed\""));
  // Nothing reaches the desktop after the run returned.
  const std::size_t after = Mark();
  // Accepts any report at all, so the check passes only if four real seconds go by without one.
  EXPECT_FALSE(WaitReport(after, [](const DesktopStatus&) { return true; }, 4s));
}

// ---- through RunDesktop, with its defaults

TEST_F(Runtime, DesktopRunBringsTunnelsOnlineAndStopsCleanly) {
  auto& server = StartServer({});
  Serve(Snapshot({NodeText(server.bind_port(), {{"alpha", echo_a_.port()}})}));
  StartDesktop();
  const auto port = server.WaitProxyStarted("alpha");
  ASSERT_NE(port, 0);
  EXPECT_TRUE(itest::WaitEcho(port));
  ASSERT_TRUE(WaitReport(0, [](const DesktopStatus& s) { return AllOnline(s, 1); }));
  // The request carried the account to the configured endpoint.
  const auto requests = service_.Requests();
  ASSERT_FALSE(requests.empty());
  // The first request is enough, and it must name the account given to RunDesktop.
  EXPECT_EQ(Json::parse(requests[0].body)["credential"].value("username", ""), kAccount);

  ctx_->Cancel();
  auto r = RunResult();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok()) << r->text();
  EXPECT_TRUE(server.process().WaitLine(itest::Stream::kOut, "\"event\":\"proxy_closed\""));
  auto gone = Socket::Connect(port, "127.0.0.1", 2s);
  // Either outcome is fine: the port refuses the connection, or something accepts it but the echo
  // fails, which EchoRoundTrip tells with a text that is not empty.
  if (gone) {
    EXPECT_NE(itest::EchoRoundTrip(*gone, "x"), "");  // nothing carries it any more
  }
}

TEST_F(Runtime, DesktopRunEndsWhenAServiceGivesUp) {
  // loginFailExit: the node's first login fails against a port nobody listens on.
  std::string text = NodeText(itest::FreePort(), {{"alpha", echo_a_.port()}});
  // Relies on the exact spelling in NodeText. If that changed, find would return npos and replace
  // would throw std::out_of_range.
  text.replace(text.find("loginFailExit = false"), std::string("loginFailExit = false").size(), "loginFailExit = true");
  Serve(Snapshot({text}));
  StartDesktop();
  auto r = RunResult();
  ASSERT_TRUE(r);
  // The user gets a general message asking to check the network, not the login error of the node.
  EXPECT_EQ(r->text(), "连接失败，请检查网络后重试");
  // The limit of zero works because the snapshot was applied before the login failed, so its
  // report must already be there when the run has ended.
  EXPECT_TRUE(WaitReport(0, Applied, std::chrono::seconds(0)));
}

TEST_F(Runtime, DesktopRunEndsWhenTheFirstSnapshotCannotBeApplied) {
  struct Case {
    const char* what;
    Json snapshot;
  };
  const std::vector<Case> cases = {
      {"blank capability", Snapshot({NodeText(1, {{"alpha", 1}})}, "  ")},
      {"invalid text", Snapshot({"serverPort = \"not a number\"\n"})},
      {"text whose error quotes the capability", Snapshot({BrokenJSONText("cap-first")})},
  };
  auto sink = std::make_shared<test::LogCapture>();
  // Captures the process log, as the returned error and the reports do not say why the snapshot
  // was refused.
  log::SetSink(sink);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(c.snapshot);
    const std::size_t mark = Mark();
    // Each case gets its own context and its own run, so one case cannot end or cancel the next.
    ctx_ = WithCancel(Background());
    StartDesktop();
    auto r = RunResult();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "连接失败，请检查网络后重试");
    auto reports = Reports(mark);
    // Only the initial "syncing" report: with no earlier configuration to fall back on, the run
    // ends instead of reporting "degraded".
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].State, "syncing");
  }
  // Why the run ended goes to the process log, without the run's secrets.
  const std::string logged = sink->Text();
  EXPECT_NE(logged.find("bootstrap configuration parsing failed"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("cap-"), std::string::npos) << logged;
}

TEST_F(Runtime, DesktopRunEndsWithTheUserMessageWhenTheFirstFetchFails) {
  struct Case {
    const char* what;
    int status;
    Json body;
    std::string want, log;
  };
  // Two cases answer with HTTP 200 and state the failure only in the body's `code`, so the status
  // alone cannot decide the outcome. Only the account failures lead to the message about logging
  // in again.
  const std::vector<Case> cases = {
      {"refused account", 200, Json{{"code", "RYXC_CONFIG_AUTH_FAILED"}, {"message", "bad password " + std::string(kPassword)}},
       "账号或密码错误，或登录已失效，请重新登录", "[WARN] 配置同步失败：账号认证失败，10 秒后自动重试"},
      {"HTTP 401", 401, Json{{"code", 401}}, "账号或密码错误，或登录已失效，请重新登录",
       "[WARN] 配置同步失败：账号认证失败，10 秒后自动重试"},
      {"rate limited", 200, Json{{"code", "RYXC_CONFIG_RATE_LIMITED"}, {"message", "slow down, alice"}},
       "连接失败，请检查网络后重试", "[WARN] 配置同步失败：配置同步失败，10 秒后自动重试"},
      {"service down", 503, Json{{"code", 503}}, "连接失败，请检查网络后重试",
       "[WARN] 配置同步失败：配置同步暂时不可用，10 秒后自动重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ServiceReply reply;
    reply.status = c.status;
    reply.body = c.body.dump();
    Answer(reply);
    const std::size_t mark = Mark();
    ctx_ = WithCancel(Background());
    StartDesktop();
    auto r = RunResult();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), c.want);
    auto reports = Reports(mark);
    // Unlike a snapshot that cannot be applied, a failed fetch is reported before the run ends, so
    // there is a second report after "syncing".
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].State, "syncing");
    EXPECT_EQ(reports[1].State, "sync-error");
    EXPECT_TRUE(reports[1].Log.ends_with(c.log)) << reports[1].Log;
    for (const auto& st : reports) {
      EXPECT_EQ(json::Marshal(st).find("slow down"), std::string::npos);  // the service's own words stay out
    }
  }
}

}  // namespace
}  // namespace brindlow::sub
