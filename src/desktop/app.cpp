#include "desktop/app.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/runtime.h"
#include "desktop/autostart.h"
#include "desktop/controller.h"
#include "desktop/keyring.h"
#include "desktop/notices.h"
#include "desktop/page_prepare.h"
#include "desktop/resources.h"
#include "desktop/shared_runtime.h"
#include "desktop/update/install.h"

namespace brindlow::desktop {

void DesktopLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void DesktopFatal(std::string_view text) {
  DesktopLog(text);
  std::exit(1);
}

AppOptions AppOptionsFromEnvironment() {
  AppOptions o;
  const char* smoke = std::getenv("BRINDLOW_DESKTOP_SMOKE");
  o.smoke = smoke != nullptr && std::string_view(smoke) == "1";
  o.connection = DesktopRunOptionsFromEnvironment();
  return o;
}

namespace {

// The scripted window checks of the smoke mode: five steps, one second apart, each
// on the window's thread.
class SmokeTest {
 public:
  SmokeTest(platform::WebWindow& w, std::function<void()> quit) : w_(w), quit_(std::move(quit)) {}
  void Start() { g_timeout_add(1000, &SmokeTest::Tick, this); }

 private:
  static gboolean Tick(gpointer data) {
    auto* self = static_cast<SmokeTest*>(data);
    return self->Step(++self->n_) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  bool Step(int n) {
    switch (n) {
      case 1:
        w_.Hide();
        if (w_.Visible()) DesktopFatal("SMOKE: 隐藏失败");
        DesktopLog("SMOKE: 原生窗口已隐藏并核验");
        return true;
      case 2:
        w_.Show();
        if (!w_.Visible()) DesktopFatal("SMOKE: 显示失败");
        DesktopLog("SMOKE: 原生窗口已重新显示并核验");
        return true;
      case 3:
        w_.SendClose();
        if (w_.Visible()) DesktopFatal("SMOKE: 关闭窗口未隐藏");
        DesktopLog("SMOKE: 原生关闭按钮路径已隐藏并核验");
        return true;
      case 4:
        w_.Show();
        if (!w_.Visible()) DesktopFatal("SMOKE: 关闭后无法恢复");
        DesktopLog("SMOKE: 原生托盘打开路径已恢复并核验");
        return true;
      default:
        DesktopLog("SMOKE: 托盘退出路径");
        quit_();
        return false;
    }
  }
  platform::WebWindow& w_;
  std::function<void()> quit_;
  int n_ = 0;
};

}  // namespace

int RunDesktopApp(AppOptions opts) {
  // The update helper and package installation modes come first once updates are built.

  auto instance = platform::AcquireDesktopInstance();
  if (!instance) DesktopFatal("无法检查桌面客户端实例: " + instance.error().text());
  if (!instance->acquired) return 0;  // the running program has been asked to come forward

  auto created = platform::CreateWebWindow();
  if (!created) DesktopFatal(created.error().text());
  std::unique_ptr<platform::WebWindow> window = std::move(*created);
  platform::WebWindow& w = *window;
  w.SetTitle("Brindlow");
  w.SetSize(1180, 780);

  const std::string_view png = resources::BrandPng();

  NetRuntime net;
  std::atomic<bool> quitting{false};
  // Desktop notifications of nodes and tunnels lost and back; the page's switch turns
  // them off. A state without nodes (signed out, not yet running) starts them afresh.
  StatusNotices notices(SystemClock());
  std::atomic<bool> notices_on{true};
  auto publish = [&w, &quitting, &notices, &notices_on](const viewState& s) {
    if (quitting.load()) return;
    std::string script = "window.renderState && window.renderState(" + json::Marshal(s) + ")";
    std::vector<Notice> told;
    if (s.Nodes.empty() && s.Tunnels.empty()) {
      notices.Reset();
    } else if (notices_on.load()) {
      told = notices.Update(s.Nodes, s.Tunnels);
    }
    w.Dispatch([&w, &quitting, script = std::move(script), told = std::move(told)] {
      if (quitting.load()) return;
      w.Evaluate(script);
      for (const auto& n : told) platform::ShowDesktopNotice(n.title, n.body);
    });
  };
  auto runtime = opts.runtime ? opts.runtime : std::make_shared<sharedRuntime>(net, opts.connection);
  auto store = opts.store ? opts.store : std::make_shared<systemCredentials>();
  auto ctl = controller::New(runtime, store, publish, net);

  // The quit callback: the first call closes the controller away from the window's
  // thread (Close waits, with a bound, for the connection and the keyring), then ends
  // the event loop.
  std::once_flag quitOnce;
  std::thread quitThread;
  std::function<void()> quit = [&] {
    std::call_once(quitOnce, [&] {
      quitting.store(true);
      quitThread = std::thread([&] {
        if (!ctl->Close()) DesktopLog("退出时仍有任务未结束，不再等待");
        w.Dispatch([&w] { w.Terminate(); });
      });
    });
  };

  auto tray = platform::InstallTray(w, png, quit);
  if (!tray) DesktopFatal(tray.error().text());
  ctl->SetOnApplied(quit);
  instance->guard->OnActivate([&w] { w.Show(); });

  struct Named {
    const char* name;
    BindingHandler handler;
  };
  const Named bindings[] = {
      {"desktopLogin", MakeBinding<std::string, std::string, bool>(
                           [ctl](const std::string& a, const std::string& p, bool r) { return ctl->Login(a, p, r); })},
      {"desktopStop", MakeBinding<>([ctl] { ctl->Stop(); })},
      {"desktopLogout", MakeAsyncBinding<>([ctl](ErrorCallback done) { ctl->Logout(std::move(done)); })},
      {"desktopSnapshot", MakeBinding<>([ctl] { return ctl->Snapshot(); })},
      {"desktopProbe", MakeBinding<>([ctl] { ctl->Probe(true); })},
      {"desktopDismissUpdate", MakeBinding<>([ctl] { ctl->DismissUpdate(); })},
      {"desktopUpdateNow", MakeBinding<>([ctl] { ctl->UpdateNow(); })},
      {"desktopOpenDownload", MakeBinding<>([] { platform::OpenExternal(BRINDLOW_DOWNLOAD_PAGE); })},
      {"hideWindow", MakeBinding<>([&w] { w.Hide(); })},
      {"desktopAutostartEnabled", MakeBinding<>([] { return AutostartEnabled(); })},
      {"desktopSetAutostart", MakeBinding<bool>([](bool on) -> Error {
         auto exe = update::CurrentExecutable();
         if (!exe.ok()) return exe.error();
         return SetAutostart(on, exe.value());
       })},
      {"desktopSetNotices", MakeBinding<bool>([&notices, &notices_on](bool on) {
         notices_on.store(on);
         if (!on) notices.Reset();
       })},
  };
  for (const auto& b : bindings) {
    if (Error err = w.Bind(b.name, b.handler)) DesktopFatal(err.text());
  }

  w.SetHTML(PreparePage(resources::UiHtml(), png, ctl->Snapshot().Version));
  // Started at login: only the tray until the user opens the window.
  if (!opts.start_hidden || opts.smoke) w.Show();

  std::unique_ptr<SmokeTest> smoke;
  if (opts.smoke) {
    smoke = std::make_unique<SmokeTest>(w, quit);
    smoke->Start();
  }
  // The update watch runs with the program's own runtime; smoke mode and tests that
  // bring their own runtime drive checks themselves.
  if (!opts.smoke && !opts.runtime) ctl->StartUpdateWatch(SystemClock());
  if (opts.onStarted) opts.onStarted(w, quit);

  DesktopLog("原生窗口与托盘进入同一事件循环");
  w.Run();
  DesktopLog("桌面事件循环正常退出");

  // Shutdown: tray, controller, window, instance guard.
  quitting.store(true);
  tray->reset();
  if (quitThread.joinable()) {
    quitThread.join();
  } else if (!ctl->Close()) {
    DesktopLog("退出时仍有任务未结束，不再等待");
  }
  window.reset();
  // A stop that overruns the runtime's bound leaves the process there: the tasks still
  // suspended use the controller and the window's state above.
  net.StopOrExit(0);
  instance->guard.reset();
  return 0;
}

}  // namespace brindlow::desktop
