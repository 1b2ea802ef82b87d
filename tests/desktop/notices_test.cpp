// Which state changes of a signed-in run become desktop notifications, and how often.
#include <gtest/gtest.h>

#include "desktop/notices.h"
#include "sub/connection_status.h"

namespace brindlow::desktop {
namespace {

using namespace std::chrono_literals;
using sub::DesktopNodeStatus;
using sub::DesktopTunnelStatus;

// Node and Tunnel each build a one-entry list for Update. Both use the address n1:7000, so the
// tunnel "web" sits on that node, and from call to call nothing but the state differs.
std::vector<DesktopNodeStatus> Node(std::string_view state) { return {{"n1:7000", std::string(state), 1}}; }
std::vector<DesktopTunnelStatus> Tunnel(std::string_view state) { return {{"n1:7000", "web", std::string(state)}}; }

// One call of Update. Both views are copied into std::string by Node and Tunnel when the step
// runs, so the text they point at must live until then. An empty titles list is a check too: the
// step must give no notification.
struct Step {
  std::chrono::seconds after;  // since the step before
  std::string_view node;
  std::string_view tunnel;
  std::vector<std::string> titles;  // the notifications this step gives
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// The parameter is a whole history, not a single state, because what a step gives depends on the
// steps before it.
class NoticesTest : public testing::TestWithParam<Case> {};

TEST_P(NoticesTest, StepByStep) {
  // Starting 1000 hours after the epoch puts a default time point far more than a minute in the
  // past. The one StatusNotices is kept for the whole case, since it carries what was seen and
  // told from step to step.
  FakeClock clock(std::chrono::system_clock::time_point{} + 1000h);
  StatusNotices notices(clock);
  int i = 0;
  for (const auto& step : GetParam().steps) {
    clock.Advance(step.after);
    std::vector<std::string> titles;
    // Order counts in the comparison below: when a node and its tunnel change in the same step,
    // the node's title comes first.
    for (const auto& n : notices.Update(Node(step.node), Tunnel(step.tunnel))) titles.push_back(n.title);
    EXPECT_EQ(titles, step.titles) << "step " << i;
    ++i;
  }
}

const std::string kNodeLost = "Brindlow：节点连接中断", kNodeBack = "Brindlow：节点已恢复";
const std::string kTunnelDown = "Brindlow：隧道离线", kTunnelBack = "Brindlow：隧道已恢复";

// Waits add up from step to step. In the flapping case the offline notice falls at 3 s, the
// changes at 6, 9 and 12 s are held back, and the last wait of 51 s reaches 63 s: exactly 60 s
// after the notice already counts as over. In the case after it, online is told at 68 s, so the
// dip at 71 s has gone by 144 s and leaves nothing to tell. Case names become part of the test
// names, so they must be unique and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Changes, NoticesTest,
    testing::Values(
        Case{"signing_in_tells_nothing",
             {{0s, sub::kNodeConnecting, sub::kTunnelConnecting, {}},
              {3s, sub::kNodeConnected, sub::kTunnelOnline, {}},
              {3s, sub::kNodeConnected, sub::kTunnelOnline, {}}}},
        Case{"a_lost_node_and_its_tunnel_then_both_back",
             {{0s, sub::kNodeConnected, sub::kTunnelOnline, {}},
              {3s, sub::kNodeConnecting, sub::kTunnelOffline, {kNodeLost, kTunnelDown}},
              {3s, sub::kNodeConnecting, sub::kTunnelOffline, {}},
              {70s, sub::kNodeConnected, sub::kTunnelOnline, {kNodeBack, kTunnelBack}}}},
        Case{"a_flapping_tunnel_is_told_once_a_minute_and_its_last_state_when_the_minute_is_over",
             {{0s, sub::kNodeConnected, sub::kTunnelOnline, {}},
              {3s, sub::kNodeConnected, sub::kTunnelOffline, {kTunnelDown}},
              {3s, sub::kNodeConnected, sub::kTunnelOnline, {}},
              {3s, sub::kNodeConnected, sub::kTunnelOffline, {}},
              {3s, sub::kNodeConnected, sub::kTunnelOnline, {}},
              // The minute since the last notice is over; online is what holds now,
              // but "offline" was the last told: the change back is told.
              {51s, sub::kNodeConnected, sub::kTunnelOnline, {kTunnelBack}},
              {3s, sub::kNodeConnected, sub::kTunnelOnline, {}}}},
        Case{"a_change_that_did_not_last_the_minute_is_not_told",
             {{0s, sub::kNodeConnected, sub::kTunnelOnline, {}},
              {3s, sub::kNodeConnected, sub::kTunnelOffline, {kTunnelDown}},
              {65s, sub::kNodeConnected, sub::kTunnelOnline, {kTunnelBack}},
              {3s, sub::kNodeConnected, sub::kTunnelOffline, {}},
              {3s, sub::kNodeConnected, sub::kTunnelOnline, {}},
              {70s, sub::kNodeConnected, sub::kTunnelOnline, {}}}},
        Case{"visitors_and_unverified_nodes_say_nothing",
             {{0s, sub::kNodeConnected, sub::kTunnelVisitor, {}},
              {3s, sub::kNodeUnverified, sub::kTunnelVisitor, {}},
              {3s, sub::kNodeConnected, sub::kTunnelVisitor, {}}}}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Notices, ResetForgetsWhatWasUp) {
  FakeClock clock(std::chrono::system_clock::time_point{} + 1000h);
  StatusNotices notices(clock);
  notices.Update(Node(sub::kNodeConnected), Tunnel(sub::kTunnelOnline));
  notices.Reset();
  // After a sign-out nothing was up: the next sign-in's first states tell nothing.
  EXPECT_TRUE(notices.Update(Node(sub::kNodeOffline), Tunnel(sub::kTunnelOffline)).empty());
  // Coming up is news only after a loss that followed being up, so offline to connected stays
  // silent here. It does mark the node as up, which the next call relies on.
  const auto notes = notices.Update(Node(sub::kNodeConnected), Tunnel(sub::kTunnelOnline));
  EXPECT_TRUE(notes.empty());
  // The clock has not moved since the start, so a first loss needs no minute of waiting. The
  // tunnel stays online, hence a single notice.
  const auto lost = notices.Update(Node(sub::kNodeOffline), Tunnel(sub::kTunnelOnline));
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].body, "节点 n1:7000 已断开，正在重新连接");
}

}  // namespace
}  // namespace brindlow::desktop
