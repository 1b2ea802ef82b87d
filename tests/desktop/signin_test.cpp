// The real program signed in to a real brindlow-platform under a virtual display:
// pointed at the platform by its two environment variables, the window's sign-in
// form brings the node to "已连接" and its tunnels to "在线", traffic flows through
// them, and a picture of the window is left in the build folder. Runs inside
// desktop_session.sh --x11 (a throw-away keyring and display).
#include <gtest/gtest.h>

#include <string>

#include "desktop/app.h"
#include "desktop/keyring.h"
#include "support/local_service.h"
#include "support/platform.h"
#include "support/socket.h"
#include "window_driver.h"

namespace brindlow::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Driver;
using testing::RunDriven;
using testing::testOutputPath;

constexpr const char* kAccount = "desk";
constexpr const char* kPassword = "Desk-pass-4417";
// A fetch, a login to the node and a status cycle (3 s) before tunnels show online.
constexpr std::chrono::milliseconds kOnline = 60s;

// The text of the rows of a list of the page (node or tunnel list), joined by "|".
std::string Rows(const std::string& list) {
  return "Array.from(document.querySelectorAll('#" + list + " .row')).map(r => r.textContent).join('|')";
}

TEST(DesktopSignInTest, TheWindowSignsInToThePlatformAndShowsTunnelsOnline) {
  if (std::getenv("BRINDLOW_SESSION_TMP") == nullptr) GTEST_SKIP() << "needs desktop_session.sh --x11";
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);

  test::TempDir dir;
  itest::LocalService echo(itest::ServiceKind::kEcho);
  itest::LocalService site(itest::ServiceKind::kHttpLabel, "site");
  itest::Platform platform(dir);
  platform.AddAccount(kAccount, kPassword,
                      {itest::TcpTunnel("web", echo.port()), itest::HttpTunnel("page", site.port(), "desk.localhost")});
  platform.Start();
  ASSERT_TRUE(platform.ready()) << platform.process().Tail();

  // The program reads where its configuration service is, as a user's start would.
  itest::ScopedEnv endpoint("BRINDLOW_DESKTOP_CONFIG_ENDPOINT", platform.endpoint());
  itest::ScopedEnv ca("BRINDLOW_DESKTOP_CA_FILE", platform.ca_file());
  AppOptions opts = AppOptionsFromEnvironment();
  EXPECT_EQ(opts.connection.endpoint, platform.endpoint());
  EXPECT_EQ(opts.connection.extra_ca_file, platform.ca_file());

  const std::string nodeName = "127.0.0.1:" + std::to_string(platform.node_port());
  EXPECT_EQ(RunDriven(std::move(opts), [&](Driver& d, platform::WebWindow& w) {
    d.Eval("document.getElementById('account').value = '" + std::string(kAccount) + "';"
           "document.getElementById('password').value = '" + std::string(kPassword) + "';"
           "document.getElementById('remember').checked = true;"
           "document.getElementById('login').requestSubmit(); 0");

    const std::string wantNodes = nodeName + " · 2 条隧道 · 已连接";
    EXPECT_EQ(d.WaitFor(Rows("nodes"), wantNodes, kOnline), wantNodes) << d.Eval(Rows("tunnels"));
    // Tunnel names carry the account as their prefix.
    EXPECT_EQ(d.WaitFor(Rows("tunnels"), "desk.web · 在线|desk.page · 在线", kOnline), "desk.web · 在线|desk.page · 在线");
    EXPECT_EQ(d.Eval("document.getElementById('status').textContent"), "已连接");
    // The view state behind the page says the same.
    d.Eval("window.__snap = 'pending'; desktopSnapshot().then(s => window.__snap = s.phase + '|' + s.configured +"
           " '|' + s.tunnels.map(t => t.node + '/' + t.name + '=' + t.state).join(','), e => window.__snap = '' + e); 0");
    const std::string wantSnap = "connected|true|" + nodeName + "/desk.web=在线," + nodeName + "/desk.page=在线";
    EXPECT_EQ(d.WaitFor("window.__snap", wantSnap), wantSnap);

    // Traffic flows through both tunnels.
    const std::uint16_t webPort = platform.WaitProxyStarted("desk.web");
    ASSERT_NE(webPort, 0);
    EXPECT_TRUE(itest::WaitEcho(webPort));
    EXPECT_EQ(itest::GetThrough(platform.vhost_http_port(), "desk.localhost"), "site desk.localhost");

    // Nothing on the page shows the password.
    EXPECT_EQ(d.Eval("document.body.innerText.includes('" + std::string(kPassword) + "')"), "false");

    std::promise<Error> shot;
    auto shotDone = shot.get_future();
    d.OnWindow([&] { w.SnapshotPNG(testOutputPath("desktop-signed-in.png"), [&shot](Error e) { shot.set_value(e); }); });
    ASSERT_EQ(shotDone.wait_for(testing::kLimit), std::future_status::ready);
    Error shotErr = shotDone.get();
    EXPECT_FALSE(shotErr) << shotErr.text();
  }), 0);

  // The first report that reached "connecting" remembered the account in the keyring.
  auto stored = systemCredentials().Load();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->Account, kAccount);
  for (const auto& line : platform.process().Lines(itest::Stream::kErr))
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

}  // namespace
}  // namespace brindlow::desktop
