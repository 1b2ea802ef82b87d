#include "desktop/controller.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/runtime.h"
#include "controller_fakes.h"

namespace brindlow::desktop {
namespace {

using testing::MemoryStore;
using testing::Recorder;
using testing::ScriptedRun;
using testing::ScriptedRuntime;

sub::DesktopStatus status(std::string state, std::string message = "", std::string log = "") {
  sub::DesktopStatus s;
  s.State = std::move(state);
  s.Message = std::move(message);
  s.Log = std::move(log);
  return s;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    if (ctl) ctl->Close();
    net.Stop();
    runtime->Forget();
  }
  // A new controller; returns once its start-up read of the store has run.
  void Make() {
    if (ctl) ctl->Close();
    const int loads = store->Locked([&] { return store->loads; });
    ctl = controller::New(runtime, store, rec.Fn(), net);
    EXPECT_TRUE(store->WaitUntil([&] { return store->loads > loads; }));
  }
  // Logout, waiting (bounded) for its answer.
  Error LogoutAndWait() {
    auto answer = std::make_shared<std::promise<Error>>();
    auto f = answer->get_future();
    ctl->Logout([answer](Error err) { answer->set_value(std::move(err)); });
    if (f.wait_for(testing::kWaitLimit) != std::future_status::ready) return Error::New("<no answer>");
    return f.get();
  }
  // Waits for the remembered account read at start to reach the state.
  bool WaitRemembered(const std::string& account) {
    return rec.WaitFor([&](const viewState& s) { return s.Account == account && s.Remember; }).has_value();
  }
  // Logs in and waits until the runtime's Run has started.
  std::shared_ptr<ScriptedRun> Start(const std::string& account = "alice", const std::string& password = "s3cret-pw",
                                     bool remember = false) {
    const std::size_t n = runtime->Runs();
    Error err = ctl->Login(account, password, remember);
    EXPECT_FALSE(err) << err.text();
    return runtime->WaitRun(n);
  }

  NetRuntime net;
  std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Recorder rec;
  std::shared_ptr<controller> ctl;
};

TEST_F(ControllerTest, FreshStateJSONHasNullListsAndNoUpdateKeys) {
  EXPECT_EQ(rec.Count(), 0u);  // building the controller publishes nothing
  EXPECT_EQ(json::Marshal(ctl->Snapshot()),
            R"({"phase":"idle","version":"v1.4.1","configured":false,"account":"","message":"登录后启动连接",)"
            R"("remember":false,"update":"准备检查更新…","logs":null,"nodes":null,"tunnels":null})");
}

TEST_F(ControllerTest, StateJSONEscapesHTMLAndWritesUpdateKeysWhenSet) {
  viewState s = ctl->Snapshot();
  s.Message = "<a&b>";
  s.UpdateVersion = "v1.4.2";
  s.Updating = true;
  s.UpdateError = "x";
  s.Logs = {"l1"};
  s.Nodes = {{"n1", "在线", 2}};
  s.Tunnels = {{"n1", "web", "running"}};
  EXPECT_EQ(json::Marshal(s),
            R"({"phase":"idle","version":"v1.4.1","configured":false,"account":"","message":"\u003ca\u0026b\u003e",)"
            R"("remember":false,"update":"准备检查更新…","updateVersion":"v1.4.2","updating":true,"updateError":"x",)"
            R"("logs":["l1"],"nodes":[{"name":"n1","state":"在线","tunnels":2}],)"
            R"("tunnels":[{"node":"n1","name":"web","state":"running"}]})");
}

TEST_F(ControllerTest, RememberedCredentialsAreLoadedAtStart) {
  store->stored = credentials{"bob", "pw-of-bob"};
  Make();
  ASSERT_TRUE(WaitRemembered("bob"));  // published when the keyring answers
  viewState s = ctl->Snapshot();
  EXPECT_EQ(s.Account, "bob");
  EXPECT_TRUE(s.Remember);

  store->loadErr = Error::New("json: bad secret");
  Make();
  s = ctl->Snapshot();
  EXPECT_EQ(s.Account, "");
  EXPECT_FALSE(s.Remember);
}

TEST_F(ControllerTest, LoginRefusals) {
  EXPECT_EQ(ctl->Login("  ", "pw1", false).text(), "请输入账号和密码");
  EXPECT_EQ(ctl->Login("alice", "", false).text(), "请输入账号和密码");
  EXPECT_EQ(rec.Count(), 0u);

  auto run = Start();
  ASSERT_TRUE(run);
  EXPECT_EQ(ctl->Login("alice", "pw1", false).text(), "连接正在运行，请先停止");
  run->Finish();
  ASSERT_TRUE(rec.WaitPhase("stopped"));

  ctl->Close();
  EXPECT_EQ(ctl->Login("alice", "pw1", false).text(), "客户端正在退出");
  ctl->Close();  // a second Close is harmless
}

TEST_F(ControllerTest, RememberedPasswordIsUsedOnlyWithRememberTicked) {
  store->stored = credentials{"bob", "pw-of-bob"};
  Make();
  ASSERT_TRUE(WaitRemembered("bob"));
  EXPECT_EQ(ctl->Login("  bob \u3000", "", false).text(), "请输入账号和密码");

  ASSERT_FALSE(ctl->Login("  bob \u3000", "", true));
  auto run = runtime->WaitRun(0);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->account, "bob");
  EXPECT_EQ(run->password, "pw-of-bob");
  viewState s = ctl->Snapshot();
  EXPECT_EQ(s.Account, "bob");
  EXPECT_EQ(s.Phase, "authenticating");
  EXPECT_EQ(s.Message, "正在验证账号…");
}

TEST_F(ControllerTest, RunFailureShowsRedactedErrorInMessageAndLog) {
  auto run = Start("alice", "hunter2");
  ASSERT_TRUE(run);
  run->Report(status("", "", "first line"));
  run->Finish(Error::New("login to node a failed: bad password hunter2"));
  auto s = rec.WaitPhase("error");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Message, "连接失败：login to node a failed: bad password [已隐藏]");
  ASSERT_EQ(s->Logs.size(), 2u);
  EXPECT_EQ(s->Logs[1], s->Message);
  EXPECT_FALSE(s->Configured);

  // From "error" a new login starts again, with an emptied log.
  auto again = Start("alice", "hunter2");
  ASSERT_TRUE(again);
  EXPECT_EQ(rec.Last().Phase, "authenticating");
  EXPECT_TRUE(rec.Last().Logs.empty());
}

TEST_F(ControllerTest, ShortPasswordsAreNotRedacted) {
  struct Case {
    std::string password, text, want;
  } cases[] = {
      {"ab", "ab in abc", "ab in abc"},
      {"a", "a", "a"},
      {"abc", "xabcx abc", "x[已隐藏]x [已隐藏]"},
      {"密码吗", "是密码吗？", "是[已隐藏]？"},  // three characters, nine bytes
      {"密码", "密码", "密码"},                  // two characters, six bytes
      {"", "text", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.text, c.password), c.want) << c.password;

  auto run = Start("alice", "pw");
  ASSERT_TRUE(run);
  run->Report(status("connecting", "pw ok", "pw log"));
  auto s = rec.WaitFor([](const viewState& v) { return v.Phase == "connecting"; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Message, "pw ok");
  EXPECT_EQ(s->Logs.back(), "pw log");
}

TEST_F(ControllerTest, StatusReportsMapToPhases) {
  auto run = Start("alice", "s3cret-pw");
  ASSERT_TRUE(run);

  sub::DesktopStatus configured = status("configured", "配置已下发");
  configured.Services = 2;
  configured.TunnelCount = 5;
  run->Report(configured);
  viewState s = ctl->Snapshot();
  EXPECT_EQ(s.Phase, "connecting");
  EXPECT_EQ(s.Message, "配置已下发（服务 2 个，隧道 5 条）");
  EXPECT_TRUE(s.Configured);

  run->Report(status("online", "全部在线 s3cret-pw"));
  s = ctl->Snapshot();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_EQ(s.Message, "全部在线 [已隐藏]");

  run->Report(status("sync-error", "同步失败"));
  s = ctl->Snapshot();
  EXPECT_EQ(s.Phase, "warning");
  EXPECT_TRUE(s.Configured);  // stays true through later phases of the same connection

  run->Report(status("something-new", "?"));
  EXPECT_EQ(ctl->Snapshot().Phase, "authenticating");
}

TEST_F(ControllerTest, LogOnlyStatusChangesNothingElse) {
  auto run = Start();
  ASSERT_TRUE(run);
  sub::DesktopStatus first = status("online", "在线");
  first.Nodes = std::vector<sub::DesktopNodeStatus>{{"n1", "在线", 1}};
  first.TunnelStates = std::vector<sub::DesktopTunnelStatus>{{"n1", "web", "running"}};
  run->Report(first);
  viewState before = ctl->Snapshot();
  const std::size_t published = rec.Count();

  run->Report(status("", "ignored message", "[12:00:00] [INFO] a line"));
  viewState after = ctl->Snapshot();
  EXPECT_EQ(rec.Count(), published + 1);
  EXPECT_EQ(after.Phase, before.Phase);
  EXPECT_EQ(after.Message, before.Message);
  EXPECT_EQ(after.Nodes, before.Nodes);
  EXPECT_EQ(after.Tunnels, before.Tunnels);
  EXPECT_EQ(after.Logs.back(), "[12:00:00] [INFO] a line");
}

TEST_F(ControllerTest, PresentEmptyListsClearAbsentListsKeep) {
  auto run = Start();
  ASSERT_TRUE(run);
  sub::DesktopStatus s1 = status("online", "在线");
  s1.Nodes = std::vector<sub::DesktopNodeStatus>{{"n1", "在线", 1}, {"n2", "离线", 0}};
  s1.TunnelStates = std::vector<sub::DesktopTunnelStatus>{{"n1", "web", "running"}};
  run->Report(s1);
  EXPECT_EQ(ctl->Snapshot().Nodes.size(), 2u);

  run->Report(status("online", "still"));  // no lists: the previous ones stay
  EXPECT_EQ(ctl->Snapshot().Nodes.size(), 2u);
  EXPECT_EQ(ctl->Snapshot().Tunnels.size(), 1u);

  sub::DesktopStatus s3 = status("online", "cleared");
  s3.Nodes = std::vector<sub::DesktopNodeStatus>{};
  run->Report(s3);
  EXPECT_TRUE(ctl->Snapshot().Nodes.empty());
  EXPECT_EQ(ctl->Snapshot().Tunnels.size(), 1u);
  EXPECT_EQ(json::Marshal(ctl->Snapshot()).find(R"("nodes":null)") != std::string::npos, true);
}

TEST_F(ControllerTest, LogRingKeepsNewest200) {
  auto run = Start();
  ASSERT_TRUE(run);
  for (int i = 1; i <= 201; ++i) run->Report(status("", "", "line " + std::to_string(i)));
  viewState s = ctl->Snapshot();
  ASSERT_EQ(s.Logs.size(), 200u);
  EXPECT_EQ(s.Logs.front(), "line 2");
  EXPECT_EQ(s.Logs.back(), "line 201");
  run->Report(status("", "", ""));  // an empty line is ignored
  EXPECT_EQ(ctl->Snapshot().Logs.back(), "line 201");
}

TEST_F(ControllerTest, StopIgnoresLaterReportsUntilTheTaskEnds) {
  const std::size_t none = rec.Count();
  ctl->Stop();  // nothing runs: nothing published
  EXPECT_EQ(rec.Count(), none);

  runtime->holdAtEnd = true;  // Run returns only when released, so "stopping" can be seen
  auto run = Start();
  ASSERT_TRUE(run);
  run->Report(status("online", "在线"));
  ctl->Stop();
  EXPECT_EQ(ctl->Snapshot().Phase, "stopping");
  EXPECT_EQ(ctl->Snapshot().Message, "正在停止连接…");
  run->Report(status("online", "late report"));
  EXPECT_EQ(ctl->Snapshot().Message, "正在停止连接…");
  EXPECT_EQ(LogoutAndWait().text(), "请先停止连接，再退出账号");
  EXPECT_EQ(ctl->Login("alice", "pw", false).text(), "连接正在运行，请先停止");

  run->release.Set();
  auto s = rec.WaitPhase("stopped");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Message, "连接已停止");
  EXPECT_EQ(s->Logs.back(), "连接已停止");
  EXPECT_FALSE(s->Configured);
  EXPECT_TRUE(s->Nodes.empty());
}

TEST_F(ControllerTest, ConnectionThatEndsByItselfIsStopped) {
  auto run = Start();
  ASSERT_TRUE(run);
  run->Finish();
  auto s = rec.WaitPhase("stopped");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Message, "连接已结束");
}

TEST_F(ControllerTest, CredentialsAreHandledOnceWhenTheConnectionComesUp) {
  auto run = Start("alice", "pw-123", true);
  ASSERT_TRUE(run);
  run->Report(status("syncing", "同步中"));
  run->Report(status("connecting", "连接中"));
  run->Report(status("connected", "已连接"));
  ASSERT_TRUE(store->WaitUntil([&] { return store->saves == 1; }));
  EXPECT_EQ(store->Locked([&] { return *store->stored; }), (credentials{"alice", "pw-123"}));
  run->Finish();
  ASSERT_TRUE(rec.WaitPhase("stopped"));

  // Without remember the next connection deletes the stored entry.
  auto run2 = Start("alice", "pw-123", false);
  ASSERT_TRUE(run2);
  run2->Report(status("degraded", "部分"));
  run2->Report(status("connected", "已连接"));
  ASSERT_TRUE(store->WaitUntil([&] { return store->deletes == 1; }));
  EXPECT_FALSE(store->Locked([&] { return store->stored.has_value(); }));

  // Close waits for queued keyring calls: by then every call has been made, once.
  EXPECT_TRUE(ctl->Close());
  EXPECT_EQ(store->Locked([&] { return store->saves; }), 1);
  EXPECT_EQ(store->Locked([&] { return store->deletes; }), 1);
}

TEST_F(ControllerTest, FailedCredentialSaveKeepsTheConnection) {
  store->saveErr = Error::New("keyring locked");
  auto run = Start("alice", "pw-123", true);
  ASSERT_TRUE(run);
  run->Report(status("online", "在线"));
  auto s = rec.WaitFor([](const viewState& v) { return !v.Remember && v.Phase == "connected"; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Message, "连接已启动，但系统钥匙串保存失败；本次凭据不会被持久记住");
}

TEST_F(ControllerTest, Logout) {
  store->stored = credentials{"bob", "pw-of-bob"};
  Make();
  ASSERT_TRUE(WaitRemembered("bob"));
  auto run = Start("bob", "", true);
  ASSERT_TRUE(run);
  run->Report(status("", "", "kept log line"));
  run->Finish();
  ASSERT_TRUE(rec.WaitPhase("stopped"));

  store->deleteErr = Error::New("dbus gone");
  const std::size_t published = rec.Count();
  EXPECT_EQ(LogoutAndWait().text(), "无法清除系统钥匙串，请重试");
  EXPECT_EQ(rec.Count(), published);
  EXPECT_EQ(ctl->Snapshot().Account, "bob");

  store->deleteErr = {};
  ASSERT_FALSE(LogoutAndWait());
  viewState s = rec.Last();
  EXPECT_EQ(s.Phase, "idle");
  EXPECT_EQ(s.Message, "已退出账号");
  EXPECT_EQ(s.Account, "");
  EXPECT_FALSE(s.Remember);
  EXPECT_FALSE(store->stored);
  ASSERT_FALSE(s.Logs.empty());
  EXPECT_EQ(s.Logs.front(), "kept log line");
  // The remembered password is forgotten too.
  EXPECT_EQ(ctl->Login("bob", "", true).text(), "请输入账号和密码");
}

TEST_F(ControllerTest, CloseCancelsTheConnectionAndWaitsForIt) {
  auto run = Start();
  ASSERT_TRUE(run);
  ctl->Close();
  EXPECT_TRUE(run->returned.load());  // Close returned only after Run did
  EXPECT_TRUE(run->ctx->Done());
}

TEST_F(ControllerTest, SnapshotListsAreCopies) {
  auto run = Start();
  ASSERT_TRUE(run);
  run->Report(status("", "", "one"));
  viewState snap = ctl->Snapshot();
  run->Report(status("", "", "two"));
  EXPECT_EQ(snap.Logs.size(), 1u);
  EXPECT_EQ(ctl->Snapshot().Logs.size(), 2u);
}

TEST_F(ControllerTest, ProbeRunsOnceAtATimeAndShowsFailureText) {
  ctl->Probe(true);
  ctl->Probe(true);  // ignored while "正在检查更新…"
  EXPECT_EQ(ctl->Snapshot().Update, "正在检查更新…");
  ctl->Close();  // cancels the probe and waits for it
  EXPECT_EQ(runtime->Probes(), 1);
}

TEST_F(ControllerTest, ProbeOffersANewVersionUntilItIsDismissed) {
  runtime->probeResults = {
      desktopUpdateInfo{"v1.4.2", "发现新版本 v1.4.2"},
      desktopUpdateInfo{"v1.4.2", "发现新版本 v1.4.2"},
      desktopUpdateInfo{"v1.4.3", "发现新版本 v1.4.3，本次为强制更新；请尽快更新"},
      Result<desktopUpdateInfo>(Error::New("dial tcp: refused")),
  };
  auto probe = [&](const std::string& wantUpdate) {
    const std::size_t before = rec.Count();
    ctl->Probe(true);
    // The first state after Probe says "checking"; the answer comes after it.
    return rec.WaitFor([&](const viewState& s) { return s.Update == wantUpdate; }, before + 1);
  };

  auto s = probe("发现新版本 v1.4.2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UpdateVersion, "v1.4.2");
  EXPECT_EQ(s->UpdateError, "");
  EXPECT_EQ(s->Logs.back(), "发现新版本 v1.4.2，请前往下载页更新");

  ctl->DismissUpdate();
  EXPECT_EQ(ctl->Snapshot().UpdateVersion, "");
  s = probe("发现新版本 v1.4.2");  // the same version is not offered again
  ASSERT_TRUE(s);
  EXPECT_EQ(ctl->Snapshot().UpdateVersion, "");

  s = probe("发现新版本 v1.4.3，本次为强制更新；请尽快更新");  // a newer one is
  ASSERT_TRUE(s);
  EXPECT_EQ(ctl->Snapshot().UpdateVersion, "v1.4.3");

  s = probe("更新检查失败，请检查网络后重试");
  ASSERT_TRUE(s);
  viewState now = ctl->Snapshot();
  EXPECT_EQ(now.UpdateError, "更新检查失败，请检查网络后重试");
  EXPECT_EQ(now.UpdateVersion, "v1.4.3");  // a failed check leaves the offer
}

TEST_F(ControllerTest, UpdateWatchChecksAtOnceThenEverySixHoursUntilClose) {
  for (int i = 0; i < 4; ++i) runtime->probeResults.push_back(desktopUpdateInfo{"", "已是最新版本（v1.4.1）"});
  FakeClock clock(Clock::TimePoint{} + std::chrono::hours(1000));
  // Waits until the watch has checked `n` times in all and sleeps again.
  auto settled = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (runtime->Probes() == n && clock.Sleepers() == 1 && ctl->Snapshot().Update != "正在检查更新…") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ctl->StartUpdateWatch(clock);
  ASSERT_TRUE(settled(1));  // a check at once
  clock.Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  ASSERT_TRUE(settled(1)) << "checked again before six hours had passed";
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(settled(2));  // the next one six hours after the first

  ctl->Close();
  const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (clock.Sleepers() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(clock.Sleepers(), 0u);  // the watch ended with the controller
  clock.Advance(std::chrono::hours(12));
  EXPECT_EQ(runtime->Probes(), 2);
}

TEST_F(ControllerTest, UpdateNowFailureKeepsTheOfferAndShowsTheError) {
  auto run = Start("alice", "pw-123");
  ASSERT_TRUE(run);
  runtime->progressLines = {"正在检查更新清单…"};
  runtime->applyResult = Error::New("download failed for pw-123");
  int applied = 0;
  ctl->SetOnApplied([&] { ++applied; });
  ctl->UpdateNow();
  auto started = rec.WaitFor([](const viewState& v) { return v.Updating; });
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Update, "正在下载并安装更新…");
  auto s = rec.WaitFor([](const viewState& v) { return v.Update == "自动更新失败，请前往下载页手动安装最新版本"; });
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Updating);
  EXPECT_EQ(s->UpdateError, "download failed for [已隐藏]");
  ASSERT_GE(s->Logs.size(), 3u);
  EXPECT_EQ(s->Logs[s->Logs.size() - 3], "用户确认自动更新，开始下载新版本");
  EXPECT_EQ(s->Logs[s->Logs.size() - 2], "正在检查更新清单…");
  EXPECT_EQ(s->Logs.back(), "自动更新失败：download failed for [已隐藏]");
  EXPECT_EQ(applied, 0);
}

TEST_F(ControllerTest, UpdateNowSuccessCallsOnApplied) {
  std::mutex mu;
  std::condition_variable cv;
  int applied = 0;
  ctl->SetOnApplied([&] {
    std::lock_guard lk(mu);
    ++applied;
    cv.notify_all();
  });
  ctl->UpdateNow();
  ASSERT_TRUE(testing::waitUntil(mu, cv, [&] { return applied == 1; }));
  viewState s = ctl->Snapshot();
  EXPECT_EQ(s.Update, "更新完成，正在重启…");
  EXPECT_FALSE(s.Updating);
  EXPECT_EQ(s.Logs.back(), "更新完成，正在重启以应用新版本");
}

// Runs fn on a thread of its own; gives whether it returned within the wait limit. A
// call that blocks on the keyring or on the controller's lock never returns in time.
template <class F>
bool ReturnsWhileTheKeyringIsHeld(F fn) {
  auto finished = std::make_shared<std::promise<void>>();
  auto f = finished->get_future();
  std::thread([fn, finished] {
    fn();
    finished->set_value();
  }).detach();
  return f.wait_for(testing::kWaitLimit) == std::future_status::ready;
}

TEST_F(ControllerTest, KeyringCallsRunOnTheBlockingPoolWithoutTheLock) {
  std::thread::id netThread;
  {
    std::promise<std::thread::id> id;
    asio::post(net.executor(), [&] { id.set_value(std::this_thread::get_id()); });
    netThread = id.get_future().get();
  }
  auto run = Start("alice", "pw-123", true);
  ASSERT_TRUE(run);
  store->Hold();  // a keyring that waits for the user to unlock it

  // The report that brings the connection up queues the save and returns at once.
  EXPECT_TRUE(ReturnsWhileTheKeyringIsHeld([&] { run->Report(status("online", "在线")); }));
  ASSERT_TRUE(store->WaitHeldCall());
  // While the save waits in the keyring, the controller still answers: no lock is held.
  EXPECT_TRUE(ReturnsWhileTheKeyringIsHeld([&] { EXPECT_EQ(ctl->Snapshot().Phase, "connected"); }));
  EXPECT_TRUE(ReturnsWhileTheKeyringIsHeld([&] { ctl->Stop(); }));
  ASSERT_TRUE(rec.WaitPhase("stopped"));

  // Logout answers only once the keyring has, and its caller does not wait for that.
  auto answer = std::make_shared<std::promise<Error>>();
  auto answered = answer->get_future();
  EXPECT_TRUE(ReturnsWhileTheKeyringIsHeld([&] { ctl->Logout([answer](Error err) { answer->set_value(err); }); }));
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Quitting waits for the keyring, but not for ever.
  EXPECT_FALSE(ctl->Close(std::chrono::milliseconds(20)));

  store->Release();
  ASSERT_EQ(answered.wait_for(testing::kWaitLimit), std::future_status::ready);
  EXPECT_FALSE(answered.get());
  EXPECT_TRUE(ctl->Close());
  // Saved first, then deleted, in the order asked; never on the caller's or the network thread.
  EXPECT_EQ(store->Locked([&] { return store->saves; }), 1);
  EXPECT_EQ(store->Locked([&] { return store->deletes; }), 1);
  EXPECT_FALSE(store->Locked([&] { return store->stored.has_value(); }));
  for (auto id : store->Locked([&] { return store->callers; })) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_NE(id, netThread);
  }
}

TEST_F(ControllerTest, PublishRunsWithoutTheLock) {
  // A publish callback may read the controller back (the page's own bindings do).
  std::mutex mu;
  std::vector<std::string> seen;
  std::shared_ptr<controller> self;
  auto c = controller::New(runtime, nullptr,
                           [&](const viewState& s) {
                             viewState now = self->Snapshot();
                             std::lock_guard lk(mu);
                             seen.push_back(s.Phase + "/" + now.Phase);
                           },
                           net);
  self = c;
  EXPECT_TRUE(ReturnsWhileTheKeyringIsHeld([&] { EXPECT_FALSE(c->Login("alice", "pw-123", false)); }));
  auto run = runtime->WaitRun(0);
  ASSERT_TRUE(run);
  run->Finish();
  EXPECT_TRUE(c->Close());
  self.reset();
  std::lock_guard lk(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "authenticating/authenticating");
  EXPECT_EQ(seen.back(), "stopped/stopped");  // published in the order the states were made
}

TEST_F(ControllerTest, EveryKnownPasswordIsRedacted) {
  store->stored = credentials{"bob", "remembered-pw"};
  Make();
  ASSERT_TRUE(WaitRemembered("bob"));
  // Signed in with a new password: lines quoting the remembered one are hidden too.
  auto run = Start("bob", "typed-new-pw", false);
  ASSERT_TRUE(run);
  run->Report(status("warning", "retry with remembered-pw", "old remembered-pw, new typed-new-pw"));
  viewState s = ctl->Snapshot();
  EXPECT_EQ(s.Message, "retry with [已隐藏]");
  EXPECT_EQ(s.Logs.back(), "old [已隐藏], new [已隐藏]");

  runtime->probeResults = {desktopUpdateInfo{"", "mirror https://u:typed-new-pw@m.lan failed"}};
  const std::size_t before = rec.Count();
  ctl->Probe(true);
  auto probed = rec.WaitFor([](const viewState& v) { return v.Update.rfind("mirror", 0) == 0; }, before);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->Update, "mirror https://u:[已隐藏]@m.lan failed");
}

TEST(UpdateProbeFailureTest, Texts) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error::New("context deadline exceeded", &errkind::kDeadlineExceeded), "更新检查超时，请检查网络后重试"},
      {Error::Wrap("fetch", Error::New("context canceled", &errkind::kCanceled)), "更新检查已取消，请稍后重试"},
      {Error::New("decode: update public key is invalid"), "本地预览未配置有效更新公钥，自动更新检查不可用"},
      {Error::New("dial tcp: refused"), "更新检查失败，请检查网络后重试"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopUpdateProbeFailure(c.err), c.want) << c.err.text();
}

}  // namespace
}  // namespace brindlow::desktop
