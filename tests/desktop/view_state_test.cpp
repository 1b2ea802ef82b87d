/*
 * Checks the desktop's display helpers and the JSON form of its status record. Three tests run
 * tables through the functions that derive a phase and message, build a version label and trim
 * Unicode spaces. The JSON test fills one status step by step, so its later expectations rely on
 * fields set earlier.
 */
#include "desktop/view_state.h"

#include <gtest/gtest.h>

#include "sub/desktop_status.h"

namespace brindlow::desktop {
namespace {

// State names match by exact case: "online" gives "connected", while "Online" and the empty state
// fall back to "authenticating".
TEST(DesktopPhaseTest, Table) {
  struct Case {
    std::string state, wantPhase;
  } cases[] = {
      {"idle", "idle"},         {"authenticating", "authenticating"}, {"connecting", "connecting"},
      {"connected", "connected"}, {"degraded", "degraded"},          {"warning", "warning"},
      {"stopping", "stopping"}, {"stopped", "stopped"},               {"error", "error"},
      {"syncing", "authenticating"}, {"online", "connected"},         {"sync-error", "warning"},
      {"Online", "authenticating"},  {"", "authenticating"},
  };
  for (const auto& c : cases) {
    sub::DesktopStatus s;
    s.State = c.state;
    // The angle brackets must come back untouched, so escaping is not this function's job.
    s.Message = "m<1>";
    auto [phase, message] = desktopPhase(s);
    EXPECT_EQ(phase, c.wantPhase) << c.state;
    EXPECT_EQ(message, "m<1>") << c.state;
  }
  // Here the counts join the message: 2 services and 5 tunnels appear in full-width brackets after
  // the text.
  sub::DesktopStatus s;
  s.State = "configured";
  s.Message = "配置已同步";
  s.Services = 2;
  s.TunnelCount = 5;
  EXPECT_EQ(desktopPhase(s), std::make_pair(std::string("connecting"), std::string("配置已同步（服务 2 个，隧道 5 条）")));
}

// Spaces go before the prefix is decided, so two spaces count as empty. Just a lowercase v
// suppresses the added one ("V1" becomes "vV1"), and "dev" must match whole.
TEST(DesktopVersionLabelTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1.4.1", "v1.4.1"}, {" 1.4.1\n", "v1.4.1"}, {"v2.0.0", "v2.0.0"}, {"", "未知版本"},
      {"  ", "未知版本"},  {"dev", "开发版（未注入发行版本）"}, {"dev1", "vdev1"}, {"V1", "vV1"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopVersionLabel(c.in), c.want) << c.in;
}

TEST(TrimSpaceTest, UnicodeSpacesAreTrimmedInnerSpacesKept) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"}, {"\u3000账号\u00a0", "账号"}, {"\t\r\n", ""}, {"x", "x"},
      {"\u2003a\u2003b\u2003", "a\u2003b"}, {"\xff", "\xff"},  // invalid bytes are not spaces
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(DesktopStatusJSONTest, EmptyLogAndListsAreOmitted) {
  sub::DesktopStatus s;
  s.State = "online";
  s.Message = "ok";
  s.Services = 1;
  s.TunnelCount = 3;
  s.Nodes = std::vector<sub::DesktopNodeStatus>{};  // present but empty: still omitted, as in the wire format
  EXPECT_EQ(json::Marshal(s), R"({"state":"online","message":"ok","services":1,"tunnelCount":3})");

  s.Log = "[INFO] x";
  s.Nodes = std::vector<sub::DesktopNodeStatus>{{"n1", "在线", 2}};
  s.TunnelStates = std::vector<sub::DesktopTunnelStatus>{{"n1", "ssh", "running"}};
  const std::string text = json::Marshal(s);
  EXPECT_EQ(text, R"({"state":"online","message":"ok","services":1,"tunnelCount":3,"log":"[INFO] x",)"
                  R"("nodes":[{"name":"n1","state":"在线","tunnels":2}],"tunnels":[{"node":"n1","name":"ssh","state":"running"}]})");

  sub::DesktopStatus back;
  ASSERT_FALSE(json::Unmarshal(text, back));
  EXPECT_EQ(back.Nodes, s.Nodes);
  EXPECT_EQ(back.TunnelStates, s.TunnelStates);
  EXPECT_EQ(back.TunnelCount, 3);

  // A list missing from the text leaves the optional unset, unlike the present but empty list
  // above.
  sub::DesktopStatus noLists;
  ASSERT_FALSE(json::Unmarshal(R"({"State":"online"})", noLists));
  EXPECT_FALSE(noLists.Nodes.has_value());
}

}  // namespace
}  // namespace brindlow::desktop
