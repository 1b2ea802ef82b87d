// The real program window under a virtual display: page, bindings, publishing and a
// sign-in through the stand-in runtime. Runs inside desktop_session.sh --x11.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>

#include "controller_fakes.h"
#include "desktop/app.h"
#include "desktop/keyring.h"
#include "desktop/standin_runtime.h"
#include "window_driver.h"

namespace brindlow::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Driver;
using testing::kLimit;
using testing::RunDriven;
using testing::testOutputPath;

TEST(DesktopWindowTest, PageBindingsAndStandInSignIn) {
  if (std::getenv("BRINDLOW_SESSION_TMP") == nullptr) GTEST_SKIP() << "needs desktop_session.sh --x11";

  AppOptions opts;
  opts.runtime = std::make_shared<unavailableRuntime>();
  EXPECT_EQ(RunDriven(std::move(opts), [&](Driver& d, platform::WebWindow& w) {

    // The page shows the version label from the first snapshot.
    EXPECT_EQ(d.WaitFor("document.getElementById('version').textContent", "v1.4.1"), "v1.4.1");
    EXPECT_EQ(d.Eval("document.title"), "Brindlow");
    EXPECT_EQ(d.Eval("document.querySelector('img').src.startsWith('data:image/png;base64,iVBORw0KGgo')"),
              "true");
    EXPECT_EQ(d.OnWindow([&w] { return w.Visible(); }), true);

    // The theme choice is kept in the page's local storage.
    d.Eval("const t = document.getElementById('theme'); t.value = 'dark';"
           "t.dispatchEvent(new Event('change')); 0");
    EXPECT_EQ(d.Eval("(function () { try { return localStorage.getItem('brindlow-theme'); }"
                     " catch (e) { return 'error: ' + e; } })()"),
              "dark");
    EXPECT_EQ(d.Eval("document.body.getAttribute('data-theme')"), "dark");

    // Bindings: a wrong number of arguments is rejected with the binding layer's text.
    d.Eval("window.__r = 'pending'; desktopLogin('a').then(v => window.__r = 'resolved:' + v, "
           "e => window.__r = 'rejected:' + e); 0");
    EXPECT_EQ(d.WaitFor("window.__r", "rejected:function arguments mismatch"),
              "rejected:function arguments mismatch");
    d.Eval("window.__r = 'pending'; desktopSnapshot().then(v => window.__r = v.phase + '|' + v.logs, "
           "e => window.__r = 'rejected:' + e); 0");
    EXPECT_EQ(d.WaitFor("window.__r", "idle|null"), "idle|null");

    // A sign-in through the stand-in runtime: "正在验证账号" then "连接失败" with the reason.
    d.Eval(
        "window.__seen = []; const __orig = window.renderState;"
        "window.renderState = function (s) { __orig(s);"
        "  window.__seen.push(document.getElementById('status').textContent); }; 0");
    d.Eval(
        "document.getElementById('account').value = '测试账号';"
        "document.getElementById('password').value = '口令-123';"
        "document.getElementById('login').requestSubmit(); 0");
    EXPECT_EQ(d.WaitFor("document.getElementById('status').textContent", "连接失败"), "连接失败");
    EXPECT_EQ(d.Eval("window.__seen.includes('正在验证账号')"), "true") << d.Eval("window.__seen.join(',')");
    EXPECT_EQ(d.Eval("document.getElementById('message').textContent"),
              "连接失败：tunnel runtime is not available in this build");
    EXPECT_EQ(d.Eval("document.getElementById('term').textContent.includes('tunnel runtime is not available')"),
              "true");
    EXPECT_EQ(d.Eval("document.getElementById('submit').textContent"), "重新连接");

    // The picture of the window after the failed sign-in.
    std::promise<Error> shot;
    auto shotDone = shot.get_future();
    d.OnWindow([&] { w.SnapshotPNG(testOutputPath("desktop-window.png"), [&shot](Error e) { shot.set_value(e); }); });
    ASSERT_EQ(shotDone.wait_for(kLimit), std::future_status::ready);
    Error shotErr = shotDone.get();
    EXPECT_FALSE(shotErr) << shotErr.text();

    // The page's hide button hides the native window.
    d.Eval("window.hideWindow(); 0");
    bool hidden = false;
    for (int i = 0; i < 100 && !hidden; ++i) {
      hidden = !d.OnWindow([&w] { return w.Visible(); });
      if (!hidden) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(hidden);
  }), 0);
  // The failed sign-in never reached "connecting": nothing was remembered.
  EXPECT_EQ(systemCredentials().Load().error().text(), "secret not found in keyring");
}

TEST(DesktopWindowTest, RememberedAccountFromTheKeyringSignsInWithoutTypingThePassword) {
  if (std::getenv("BRINDLOW_SESSION_TMP") == nullptr) GTEST_SKIP() << "needs desktop_session.sh --x11";
  ASSERT_FALSE(systemCredentials().Save({"记住的账号", "钥匙串里的密码"}));

  auto runtime = std::make_shared<testing::ScriptedRuntime>();
  AppOptions opts;
  opts.runtime = runtime;  // the real system store stays
  std::shared_ptr<testing::ScriptedRun> run;
  EXPECT_EQ(RunDriven(std::move(opts), [&](Driver& d, platform::WebWindow& w) {
    EXPECT_EQ(d.WaitFor("document.getElementById('account').value", "记住的账号"), "记住的账号");
    EXPECT_EQ(d.Eval("document.getElementById('remember').checked"), "true");
    EXPECT_EQ(d.Eval("document.getElementById('password').placeholder"), "已保存密码，留空使用系统钥匙串");

    d.Eval("document.getElementById('login').requestSubmit(); 0");
    run = runtime->WaitRun(0);
    ASSERT_TRUE(run);
    // The first report that reaches "connecting" saves the credentials again.
    run->Report([] {
      sub::DesktopStatus s;
      s.State = "online";
      s.Message = "全部节点在线，密码是钥匙串里的密码";
      return s;
    }());
    EXPECT_EQ(d.WaitFor("document.getElementById('status').textContent", "已连接"), "已连接");
    EXPECT_EQ(d.Eval("document.getElementById('message').textContent"), "全部节点在线，密码是[已隐藏]");
  }), 0);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->account, "记住的账号");
  EXPECT_EQ(run->password, "钥匙串里的密码");
  auto stored = systemCredentials().Load();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored.value(), (credentials{"记住的账号", "钥匙串里的密码"}));
}

// Addresses the view refused, as the window reports them (from the window's thread).
class RefusedNavigations {
 public:
  void Add(const std::string& uri) {
    {
      std::lock_guard lk(mu_);
      uris_.push_back(uri);
    }
    cv_.notify_all();
  }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& u : uris_) out += u + " ";
    return out;
  }
  // Waits (bounded) for a refused address that starts with prefix.
  bool WaitFor(const std::string& prefix) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] {
      for (const auto& u : uris_)
        if (u.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> uris_;
};

TEST(DesktopWindowTest, TheViewStaysOnItsOwnPage) {
  if (std::getenv("BRINDLOW_SESSION_TMP") == nullptr) GTEST_SKIP() << "needs desktop_session.sh --x11";

  AppOptions opts;
  opts.store = std::make_shared<testing::MemoryStore>();
  RefusedNavigations refused;
  EXPECT_EQ(RunDriven(std::move(opts), [&](Driver& d, platform::WebWindow& w) {
    d.OnWindow([&] { w.OnNavigationRefused([&refused](const std::string& uri) { refused.Add(uri); }); });
    const std::string page = d.Eval("location.href");
    EXPECT_EQ(page, "brindlow-desktop://app/");

    struct Case {
      std::string name, script, refusedPrefix;
    } cases[] = {
        {"script navigation", "location.href = 'about:blank'; 0", "about:blank"},
        {"another page of the scheme", "location.href = 'brindlow-desktop://app/other'; 0",
         "brindlow-desktop://app/other"},
        {"another host", "location.assign('brindlow-desktop://elsewhere/'); 0", "brindlow-desktop://elsewhere/"},
        {"data", "location.href = 'data:text/html,<b>x</b>'; 0", "data:text/html"},
    };
    for (const auto& c : cases) {
      d.Eval(c.script);
      EXPECT_TRUE(refused.WaitFor(c.refusedPrefix)) << c.name << ": refused " << refused.All() << " at "
                                                    << d.Eval("location.href");
    }
    // Still the program's page, its bindings still answering.
    EXPECT_EQ(d.Eval("location.href"), page);
    d.Eval("window.__r = 'pending'; desktopSnapshot().then(v => window.__r = v.phase, e => window.__r = 'rejected:' + e); 0");
    EXPECT_EQ(d.WaitFor("window.__r", "idle"), "idle");
    // An answer that waits for the keyring reaches the page too.
    d.Eval("window.__r = 'pending'; desktopLogout().then(v => window.__r = 'resolved:' + v, e => window.__r = 'rejected:' + e); 0");
    EXPECT_EQ(d.WaitFor("window.__r", "resolved:null"), "resolved:null");
  }), 0);
}

// Finds a menu item of the program's menus by its label (window's thread only).
GtkMenuItem* findMenuItem(const std::string& label) {
  GtkMenuItem* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t != nullptr && found == nullptr; t = t->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(t->data));
    if (child == nullptr || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i != nullptr; i = i->next) {
      if (GTK_IS_MENU_ITEM(i->data) && label == gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) {
        found = GTK_MENU_ITEM(i->data);
        break;
      }
    }
    g_list_free(items);
  }
  g_list_free(tops);
  return found;
}

TEST(DesktopWindowTest, TrayMenuShowsTheWindowAndQuitStopsTheConnectionFirst) {
  if (std::getenv("BRINDLOW_SESSION_TMP") == nullptr) GTEST_SKIP() << "needs desktop_session.sh --x11";

  auto runtime = std::make_shared<testing::ScriptedRuntime>();
  AppOptions opts;
  opts.runtime = runtime;
  opts.store = std::make_shared<testing::MemoryStore>();
  std::shared_ptr<testing::ScriptedRun> run;
  EXPECT_EQ(RunDriven(std::move(opts), [&](Driver& d, platform::WebWindow& w) {

    // The close button hides; the menu's first item shows the window again.
    d.OnWindow([&w] { w.SendClose(); });
    EXPECT_FALSE(d.OnWindow([&w] { return w.Visible(); }));
    ASSERT_TRUE(d.OnWindow([] { return findMenuItem("打开 Brindlow") != nullptr; }));
    d.OnWindow([] { gtk_menu_item_activate(findMenuItem("打开 Brindlow")); });
    EXPECT_TRUE(d.OnWindow([&w] { return w.Visible(); }));

    // A running connection; then "退出" twice in a row.
    d.Eval("desktopLogin('账号', 'pw-123', false); 0");
    run = runtime->WaitRun(0);
    ASSERT_TRUE(run);
    EXPECT_EQ(d.WaitFor("document.getElementById('status').textContent", "正在验证账号"), "正在验证账号");
    d.OnWindow([] {
      gtk_menu_item_activate(findMenuItem("退出"));
      gtk_menu_item_activate(findMenuItem("退出"));
    });
  }), 0);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->ctx->Done());       // the connection was cancelled
  EXPECT_TRUE(run->returned.load());  // and had ended before the program did
  EXPECT_EQ(runtime->Runs(), 1u);
}

}  // namespace
}  // namespace brindlow::desktop
