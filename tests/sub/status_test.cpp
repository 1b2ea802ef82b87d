// How the desktop names nodes, labels tunnels, formats log lines, and what the
// 3-second status monitor reports.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "config/service_config.h"
#include "sub/connection_status.h"
#include "sub/desktop_emit.h"
#include "sub/desktop_log.h"
#include "sub/status_monitor.h"
#include "sub/fake_node.h"

namespace brindlow::sub {
namespace {

using namespace std::chrono_literals;
using test::FakeNode;

// 2027-01-15 23:59:07 UTC; the tests run with TZ=UTC so the time of day is fixed.
const Clock::TimePoint kAt{std::chrono::seconds(1'800'057'547)};

class UtcTest : public ::testing::Test {
 protected:
  // The 1 overwrites a TZ already in the environment, and tzset makes the C library read it again.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Builds the TOML text of one node's configuration, which Configs parses. Names and addresses are
// pasted in without escaping, so they must not contain quotes or backslashes.
std::string Node(const std::string& addr, int port, const std::vector<std::string>& proxies,
                 const std::vector<std::string>& visitors = {}) {
  std::string t = "serverAddr = \"" + addr + "\"\nserverPort = " + std::to_string(port) + "\n";
  for (const auto& p : proxies) t += "[[proxies]]\nname = \"" + p + "\"\ntype = \"tcp\"\nlocalPort = 22\n";
  // Visitors take ports 9000, 9001 and so on, so two in one node do not share a bindPort.
  int bind = 9000;
  for (const auto& v : visitors) {
    t += "[[visitors]]\nname = \"" + v + "\"\ntype = \"stcp\"\nserverName = \"s\"\nbindPort = " +
         std::to_string(bind++) + "\n";
  }
  return t;
}

}  // namespace

// GoogleTest finds PrintTo through the namespace of the argument's type, so the unnamed namespace
// is closed around these two overloads.
void PrintTo(const DesktopNodeStatus& n, std::ostream* os) { *os << "{" << n.Name << ", " << n.State << ", " << n.Tunnels << "}"; }
void PrintTo(const DesktopTunnelStatus& t, std::ostream* os) { *os << "{" << t.Node << ", " << t.Name << ", " << t.State << "}"; }

namespace {

// A parse failure is recorded as a test failure and yields an empty list. ASSERT would not compile
// here, as it can return only from a void function.
ConfigList Configs(const std::vector<std::string>& texts) {
  auto r = config::serviceConfigsFromContents(texts);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : ConfigList{};
}

// A running phase wins over reconnecting. The phases closed and check failed mean offline only
// while the node is not reconnecting; the other phases listed, the empty and the unknown one
// included, count as connecting.
TEST(TunnelLabel, PhaseAndReconnectingTable) {
  struct Case {
    std::string phase;
    bool reconnecting;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"running", false, "在线"},      {"running", true, "在线"},       {"closed", false, "离线"},
      {"check failed", false, "离线"}, {"closed", true, "连接中"},     {"check failed", true, "连接中"},
      {"new", false, "连接中"},        {"wait start", false, "连接中"}, {"start error", false, "连接中"},
      {"start error", true, "连接中"}, {"", false, "连接中"},         {"unheard of", false, "连接中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktopTunnelLabel(c.phase, c.reconnecting), c.want) << c.phase << " reconnecting=" << c.reconnecting;
  }
}

// Services are asked in list order and a null entry is skipped. Both nodes know ssh, so a's "wait
// start" hides b's "running". No match gives an empty phase, which desktopTunnelLabel shows as
// connecting.
TEST(ProxyPhase, FirstServiceThatKnowsTheProxyAnswers) {
  auto a = std::make_shared<FakeNode>();
  auto b = std::make_shared<FakeNode>();
  b->SetPhase("web", "running");
  a->SetPhase("ssh", "wait start");
  b->SetPhase("ssh", "running");
  const ServiceList services = {nullptr, a, b};
  EXPECT_EQ(desktopProxyPhase(services, "web"), "running");
  EXPECT_EQ(desktopProxyPhase(services, "ssh"), "wait start");
  EXPECT_EQ(desktopProxyPhase(services, "none"), "");
  EXPECT_EQ(desktopProxyPhase({}, "web"), "");
}

// The address is trimmed first, and an IPv6 address is put in brackets to keep its colons apart
// from the port. If trimming leaves nothing, the zero-based index plus one names the node: index 4
// gives 节点-5.
TEST(NodeName, AddressPortOrOrdinal) {
  struct Case {
    std::string addr;
    std::size_t index;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 0, "127.0.0.1:7000"},
      {"  node.example.com\t", 0, "node.example.com:7000"},
      {"::1", 0, "[::1]:7000"},
      {"2001:db8::5", 3, "[2001:db8::5]:7000"},
      {"", 0, "节点-1"},
      {"", 1, "节点-2"},
      {"   ", 4, "节点-5"},
  };
  for (const auto& c : cases) {
    config::v1::ClientCommonConfig cfg;
    cfg.ServerAddr = c.addr;
    cfg.ServerPort = 7000;
    EXPECT_EQ(desktopNodeName(&cfg, {}, {}, c.index), c.want) << "[" << c.addr << "]";
  }
  EXPECT_EQ(desktopNodeName(nullptr, {}, {}, 2), "节点-3");
}

// Four nodes that between them show every node state.
class ConnectionStatuses : public ::testing::Test {
 protected:
  void SetUp() override {
    configs = Configs({Node("10.0.0.1", 7000, {"web", "ssh"}), Node("::1", 7001, {}, {"peer"}),
                       Node("", 7002, {"db"}), Node("10.0.0.4", 7003, {"mail", "ftp"}, {"v2"})});
    configs[2].cfg.ServerAddr = "";  // completion fills a default: a node without one is named by its place
    for (int i = 0; i < 3; ++i) nodes.push_back(std::make_shared<FakeNode>());
    nodes[0]->SetPhase("web", "running");
    nodes[0]->SetPhase("ssh", "start error");
    nodes[2]->SetPhase("db", "closed");
    // Node 4 has no service at all: reconnecting, so its closed proxy is connecting.
    nodes[2]->SetPhase("mail", "closed");
    // A service belongs to the configuration at the same index, so this order has to match
    // configs. Phases are looked up by name across the whole list, so node 4's mail gets its phase
    // from nodes[2].
    services = {nodes[0], nodes[1], nodes[2], nullptr};
  }
  ConfigList configs;
  std::vector<std::shared_ptr<FakeNode>> nodes;
  ServiceList services;
};

TEST_F(ConnectionStatuses, NodesAndTunnelsInOrder) {
  auto got = desktopConnectionStatuses(services, configs);
  // The first node counts as connected with web online and ssh still connecting. The second has
  // only a visitor, whose state cannot be queried, so it is unverified. The third is not
  // reconnecting, so its closed proxy makes it offline.
  const std::vector<DesktopNodeStatus> want_nodes = {
      {"10.0.0.1:7000", "已连接", 2}, {"[::1]:7001", "未核验", 1}, {"节点-3", "离线", 1}, {"10.0.0.4:7003", "连接中", 3}};
  EXPECT_EQ(got.nodes, want_nodes);
  const std::vector<DesktopTunnelStatus> want_tunnels = {
      {"10.0.0.1:7000", "web", "在线"},  {"10.0.0.1:7000", "ssh", "连接中"},
      {"[::1]:7001", "peer", "状态不可查（访客）"}, {"节点-3", "db", "离线"},
      {"10.0.0.4:7003", "mail", "连接中"}, {"10.0.0.4:7003", "ftp", "连接中"},
      {"10.0.0.4:7003", "v2", "状态不可查（访客）"}};
  EXPECT_EQ(got.tunnels, want_tunnels);
  EXPECT_EQ(desktopTunnelCount(configs), 7);
}

TEST_F(ConnectionStatuses, PhaseSummaryCountsProxiesOnly) {
  // The visitors peer and v2 are left out, so five of the seven tunnels are counted: web online,
  // db offline, and ssh, mail and ftp connecting.
  auto s = desktopTunnelPhaseSummary(services, configs);
  EXPECT_EQ(s.online, 1);
  EXPECT_EQ(s.connecting, 3);
  EXPECT_EQ(s.offline, 1);
  const std::vector<std::string> want = {"[节点 10.0.0.1:7000] [隧道 web] → 在线", "[节点 10.0.0.1:7000] [隧道 ssh] → 连接中",
                                         "[节点 节点-3] [隧道 db] → 离线", "[节点 10.0.0.4:7003] [隧道 mail] → 连接中",
                                         "[节点 10.0.0.4:7003] [隧道 ftp] → 连接中"};
  EXPECT_EQ(s.lines, want);
}

TEST(DesktopLogTexts, CountsAndTheNoTunnelText) {
  EXPECT_EQ(desktopNoTunnelLog(2), "当前暂无可用隧道：服务 2 个，10 秒后继续同步");
  // With no tunnels the detail lines are dropped and the text equals desktopNoTunnelLog for the
  // same service count.
  EXPECT_EQ(desktopConfiguredLog(3, 0, {"ignored"}), "当前暂无可用隧道：服务 3 个，10 秒后继续同步");
  EXPECT_EQ(desktopSyncedLog(1, 0, 0, 0, 0), "当前暂无可用隧道：服务 1 个，10 秒后继续同步");
  EXPECT_EQ(desktopConfiguredLog(2, 3, {}), "配置已同步：服务 2 个，隧道 3 条");
  EXPECT_EQ(desktopConfiguredLog(2, 3, {"a", "b"}), "配置已同步：服务 2 个，隧道 3 条\na\nb");
  EXPECT_EQ(desktopSyncedLog(2, 5, 3, 1, 1), "配置同步正常：服务 2 个，隧道 5 条（在线 3 / 连接中 1 / 离线 1）");
}

class FormatDesktopLog : public UtcTest {};

// A line that starts with its own level keeps it. Otherwise state error gives ERROR, while
// warning, sync-error and degraded give WARN; under configured or online, wording about failure,
// going offline or reconnecting raises INFO to WARN. Empty text and empty lines still get a time
// and a level.
TEST_F(FormatDesktopLog, LevelsAndOneTimeForEveryLine) {
  FakeClock clock(kAt);
  struct Case {
    std::string state, text, want;
  };
  const std::vector<Case> cases = {
      {"configured", "配置已同步", "[23:59:07] [INFO] 配置已同步"},
      {"configured", "首行\n[WARN] 第二行", "[23:59:07] [INFO] 首行\n[23:59:07] [WARN] 第二行"},
      {"configured", "同步失败了", "[23:59:07] [WARN] 同步失败了"},
      {"online", "x 已离线", "[23:59:07] [WARN] x 已离线"},
      {"online", "服务重连中", "[23:59:07] [WARN] 服务重连中"},
      {"online", "配置错误", "[23:59:07] [WARN] 配置错误"},
      {"online", "连接异常", "[23:59:07] [WARN] 连接异常"},
      {"error", "一切正常\n[INFO] 原样", "[23:59:07] [ERROR] 一切正常\n[23:59:07] [INFO] 原样"},
      {"warning", "提醒", "[23:59:07] [WARN] 提醒"},
      {"sync-error", "a", "[23:59:07] [WARN] a"},
      {"degraded", "b", "[23:59:07] [WARN] b"},
      {"connected", "[ERROR] kept", "[23:59:07] [ERROR] kept"},
      {"syncing", "", "[23:59:07] [INFO] "},
      {"configured", "a\n\nb", "[23:59:07] [INFO] a\n[23:59:07] [INFO] \n[23:59:07] [INFO] b"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDesktopLog(c.state, c.text, clock), c.want) << c.state << ": " << c.text;
  clock.Set(Clock::TimePoint{std::chrono::seconds(1'800'014'645)});  // 12:04:05, 24-hour form
  EXPECT_EQ(formatDesktopLog("online", "x", clock), "[12:04:05] [INFO] x");
}

class Emitter : public UtcTest {
 protected:
  // Members are built in declaration order, so clock has to stay above emit, which takes it in its
  // constructor.
  FakeClock clock{kAt};
  std::vector<DesktopStatus> got;
  DesktopEmitter emit{[this](const DesktopStatus& s) { got.push_back(s); }, clock};
};

TEST_F(Emitter, EveryEmissionCarriesALogLine) {
  // An empty log argument makes the message the log text; without a snapshot, Nodes and
  // TunnelStates stay unset.
  emit.Emit("sync-error", "配置同步失败；如已有有效配置则继续运行", "", 0, 0);
  desktopConnectionSnapshot snap{{{"n", "已连接", 1}}, {{"n", "web", "在线"}}};
  // Here the log text is given, so message m does not appear in the log, and both lines get their
  // own time and level.
  emit.Emit("configured", "m", "line one\nline two", 2, 3, &snap);
  emit.Syncing();
  emit.WorkConnection("127.0.0.1:7000", "web");
  ASSERT_EQ(got.size(), 4u);

  EXPECT_EQ(got[0].Log, "[23:59:07] [WARN] 配置同步失败；如已有有效配置则继续运行");
  EXPECT_FALSE(got[0].Nodes.has_value());
  EXPECT_FALSE(got[0].TunnelStates.has_value());

  EXPECT_EQ(got[1].State, "configured");
  EXPECT_EQ(got[1].Message, "m");
  EXPECT_EQ(got[1].Services, 2);
  EXPECT_EQ(got[1].TunnelCount, 3);
  EXPECT_EQ(got[1].Log, "[23:59:07] [INFO] line one\n[23:59:07] [INFO] line two");
  EXPECT_EQ(got[1].Nodes, snap.nodes);
  EXPECT_EQ(got[1].TunnelStates, snap.tunnels);

  EXPECT_EQ(got[2].State, "syncing");
  EXPECT_EQ(got[2].Message, "正在认证并同步配置");
  EXPECT_EQ(got[2].Log, "[23:59:07] [INFO] 正在认证并同步配置");

  EXPECT_EQ(got[3].State, "");
  EXPECT_EQ(got[3].Message, "");
  EXPECT_EQ(got[3].Log, "[23:59:07] [INFO] [节点 127.0.0.1:7000] [隧道 web] 新连接到达");
  // The unset node and tunnel lists leave no key in the JSON, while empty strings and zeros are
  // still written.
  EXPECT_EQ(json::Marshal(got[3]), "{\"state\":\"\",\"message\":\"\",\"services\":0,\"tunnelCount\":0,\"log\":"
                                   "\"[23:59:07] [INFO] [节点 127.0.0.1:7000] [隧道 web] 新连接到达\"}");
}

// Runs the status monitor on a private io_context and a fake clock; the test moves
// the clock one period at a time and collects what was emitted.
class StatusMonitor : public UtcTest {
 protected:
  void SetUp() override {
    UtcTest::SetUp();
    // Three proxies and one visitor on two nodes, so messages count 3 while TunnelCount is 4.
    configs = std::make_shared<const ConfigList>(
        Configs({Node("10.0.0.1", 7000, {"web", "ssh"}), Node("10.0.0.2", 7000, {"db"}, {"peer"})}));
    a = std::make_shared<FakeNode>();
    b = std::make_shared<FakeNode>();
    // The lists are const behind shared pointers, so a test changes one by swapping the pointer,
    // not by editing the list.
    services = std::make_shared<const ServiceList>(ServiceList{a, b});
  }
  // Settle lets the monitor see the cancellation, and ended proves that it has returned before the
  // members it uses are destroyed. Each test on this fixture must therefore call Start.
  void TearDown() override {
    ctx->Cancel();
    Settle();
    EXPECT_TRUE(ended);
  }
  // Settle runs the spawned coroutine to its first wait on the clock. The monitor works on the
  // fixture's own services and configs, so a pointer swapped later is seen at a following tick.
  void Start() {
    asio::co_spawn(
        io,
        [this]() -> Awaitable<void> {
          co_await runDesktopProxyStatusMonitor(ctx, mu, services, configs, emit, clock);
          ended = true;
        },
        asio::detached);
    Settle();
  }
  // Runs ready handlers without blocking until three polls in a row find nothing. Progress resets
  // the count: polls that run 2, 1, 0, 0, 0 handlers end the loop after the fifth. A context that
  // ran out of work is stopped, and poll would do nothing without restart.
  void Settle() {
    for (int idle = 0; idle < 3;) {
      io.restart();
      idle = io.poll() == 0 ? idle + 1 : 0;
    }
  }
  // One period; what it emitted.
  std::vector<DesktopStatus> Cycle() {
    got.clear();
    clock.Advance(3s);
    Settle();
    return got;
  }

  // Declared first and so destroyed last. A coroutine still suspended in it would outlive the
  // members it refers to, so the monitor has to finish in TearDown.
  asio::io_context io;
  FakeClock clock{kAt};
  ContextPtr ctx = WithCancel(Background());
  std::mutex mu;
  std::shared_ptr<const ServiceList> services;
  std::shared_ptr<const ConfigList> configs;
  std::shared_ptr<FakeNode> a, b;
  std::vector<DesktopStatus> got;
  DesktopEmitter emit{[this](const DesktopStatus& s) { got.push_back(s); }, clock};
  bool ended = false;
};

TEST_F(StatusMonitor, FirstCycleEmitsThenSilenceWhileNothingChanges) {
  for (auto [node, proxy] : {std::pair{a, "web"}, {a, "ssh"}, {b, "db"}}) node->SetPhase(proxy, "running");
  Start();
  EXPECT_TRUE(got.empty());  // nothing before the first tick
  auto first = Cycle();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].State, "online");
  EXPECT_EQ(first[0].Message, "全部隧道在线（3 条）");
  EXPECT_EQ(first[0].Log, "[23:59:10] [INFO] 全部隧道在线（3 条）");
  EXPECT_EQ(first[0].Services, 2);
  EXPECT_EQ(first[0].TunnelCount, 4);  // the visitor counts as a tunnel
  ASSERT_TRUE(first[0].Nodes.has_value());
  EXPECT_EQ(first[0].Nodes->size(), 2u);
  ASSERT_TRUE(first[0].TunnelStates.has_value());
  EXPECT_EQ(first[0].TunnelStates->size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Cycle().empty()) << "cycle " << i + 2;
}

TEST_F(StatusMonitor, AfterAPauseOneTickNotTheMissedOnes) {
  for (auto [node, proxy] : {std::pair{a, "web"}, {a, "ssh"}, {b, "db"}}) node->SetPhase(proxy, "running");
  Start();
  Cycle();  // the first tick also reports, which reads more
  // status_reads shows that the monitor looked even when nothing is emitted. The second cycle
  // gives the cost of a quiet tick.
  a->status_reads = 0;
  Cycle();
  const int per_tick = a->status_reads;
  ASSERT_GT(per_tick, 0);
  a->status_reads = 0;
  clock.Advance(1h);  // a suspended machine: 1200 periods missed
  Settle();
  EXPECT_EQ(a->status_reads, per_tick) << "one tick after the pause";
  a->status_reads = 0;
  clock.Advance(2s);
  Settle();
  EXPECT_EQ(a->status_reads, 0) << "the next tick is a whole period later";
  clock.Advance(1s);
  Settle();
  EXPECT_EQ(a->status_reads, per_tick);
}

// The log without the "[hh:mm:ss] " in front of each line.
std::string WithoutTimes(const std::string& log) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = log.find('\n', start);
    std::string line = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The prefix is 11 characters: "[23:59:10]" fills positions 0 to 9 and a space is at 10, so
    // the check at 9 must find "] ". A shorter line makes substr throw.
    EXPECT_EQ(line.substr(0, 1), "[");
    EXPECT_EQ(line.substr(9, 2), "] ") << line;
    if (!out.empty()) out += '\n';
    out += line.substr(11);
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST_F(StatusMonitor, TransitionsAreLoggedWithTheNewState) {
  a->SetPhase("web", "running");
  a->SetPhase("ssh", "running");
  b->SetPhase("db", "new");
  Start();
  auto r = Cycle();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].State, "online");
  EXPECT_EQ(r[0].Message, "2/3 条隧道在线，其余正在连接或重连");
  EXPECT_EQ(WithoutTimes(r[0].Log), "[INFO] 2/3 条隧道在线，其余正在连接或重连");  // first sight: no transitions

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string state, message, log;  // log without times; state "" when nothing is emitted
  };
  // Each step starts from the phases the one before left, so their order matters. The first brings
  // three proxies online; closing web leaves 2, ssh failing its check leaves only db, and db's
  // start error leaves 0, which changes the state to configured.
  const std::vector<Step> steps = {
      {"connecting to online", [&] { b->SetPhase("db", "running"); }, "online", "全部隧道在线（3 条）",
       "[INFO] [节点 10.0.0.2:7000] [隧道 db] 已上线"},
      {"closed while the node reconnects",
       [&] {
         a->SetPhase("web", "closed");
         a->SetReconnecting(true);
       },
       "online", "2/3 条隧道在线，其余正在连接或重连", "[WARN] [节点 10.0.0.1:7000] [隧道 web] 服务重连中"},
      {"check failed with the session alive; web goes connecting to offline silently",
       [&] {
         a->SetReconnecting(false);
         a->SetPhase("ssh", "check failed");
       },
       "online", "1/3 条隧道在线，其余正在连接或重连", "[WARN] [节点 10.0.0.1:7000] [隧道 ssh] 已离线"},
      {"start error is connecting, never offline", [&] { b->SetPhase("db", "start error"); }, "configured",
       "服务正在连接或重连，暂无隧道在线", "[WARN] [节点 10.0.0.2:7000] [隧道 db] 服务重连中"},
      {"offline to online", [&] { a->SetPhase("web", "running"); }, "online", "1/3 条隧道在线，其余正在连接或重连",
       "[INFO] [节点 10.0.0.1:7000] [隧道 web] 已上线"},
      {"no change", [] {}, "", "", ""},
      {"two at once, in configuration order",
       [&] {
         b->SetPhase("db", "running");
         a->SetPhase("ssh", "running");
       },
       "online", "全部隧道在线（3 条）",
       "[INFO] [节点 10.0.0.1:7000] [隧道 ssh] 已上线\n[INFO] [节点 10.0.0.2:7000] [隧道 db] 已上线"},
      {"online to offline, session alive", [&] { a->SetPhase("web", "closed"); }, "online",
       "2/3 条隧道在线，其余正在连接或重连", "[WARN] [节点 10.0.0.1:7000] [隧道 web] 已离线"},
      {"offline to connecting", [&] { a->SetPhase("web", "new"); }, "online", "2/3 条隧道在线，其余正在连接或重连",
       "[WARN] [节点 10.0.0.1:7000] [隧道 web] 服务重连中"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto out = Cycle();
    if (step.state.empty()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    // A wrong count ends the test, since later steps build on this one. The last step repeats the
    // previous message yet must still emit, because a label changed.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].State, step.state);
    EXPECT_EQ(out[0].Message, step.message);
    EXPECT_EQ(WithoutTimes(out[0].Log), step.log);
  }
}

TEST_F(StatusMonitor, WaitsForServicesAndFollowsReplacedLists) {
  auto real_services = services;
  // An empty service list keeps the monitor silent without ending it. No lock is needed before
  // Start.
  services = std::make_shared<const ServiceList>();
  a->SetPhase("web", "running");
  Start();
  EXPECT_TRUE(Cycle().empty());
  EXPECT_TRUE(Cycle().empty());
  {
    std::lock_guard lock(mu);
    services = real_services;
  }
  auto r = Cycle();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Message, "1/3 条隧道在线，其余正在连接或重连");

  // A list without proxies (visitors only) reports nothing and forgets nothing.
  auto replaced = std::make_shared<const ConfigList>(Configs({Node("10.0.0.9", 7000, {}, {"peer"})}));
  auto old_configs = configs;
  {
    std::lock_guard lock(mu);
    configs = replaced;
  }
  EXPECT_TRUE(Cycle().empty());
  {
    std::lock_guard lock(mu);
    configs = old_configs;
  }
  EXPECT_TRUE(Cycle().empty());  // same labels and signature as before the gap
}

TEST_F(StatusMonitor, SameNameOnTwoNodesCountsOnceWithTheLaterNode) {
  // Both nodes have a proxy called web: the message counts names and says 1, while TunnelCount
  // counts entries and says 2.
  configs = std::make_shared<const ConfigList>(
      Configs({Node("10.0.0.1", 7000, {"web"}), Node("10.0.0.2", 7000, {"web"})}));
  // Only a has a phase for web, and the lookup stops at the first service that knows the name, so
  // a supplies the phase although the second node is the one reported.
  a->SetPhase("web", "running");
  Start();
  auto r = Cycle();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Message, "全部隧道在线（1 条）");
  EXPECT_EQ(r[0].TunnelCount, 2);
  // The later node's session state stands for the name: b reconnecting turns a
  // closed "web" into connecting, not offline.
  a->SetPhase("web", "closed");
  b->SetReconnecting(true);
  r = Cycle();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(WithoutTimes(r[0].Log), "[WARN] [节点 10.0.0.2:7000] [隧道 web] 服务重连中");
}

}  // namespace
}  // namespace brindlow::sub
