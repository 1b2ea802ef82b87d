#include "desktop/notices.h"

#include "sub/connection_status.h"

namespace brindlow::desktop {

void StatusNotices::Consider(const std::string& key, bool up, bool counts, Notice when_down, Notice when_up,
                             std::vector<Notice>& out) {
  const auto now = clock_.Now();
  auto it = told_.find(key);
  if (it == told_.end()) {
    // Only a connected / online thing can be lost: until it is up for the first
    // time (a sign-in still connecting), nothing is told of it.
    if (up) told_[key] = Told{true, Clock::TimePoint{}, false};
    return;
  }
  Told& t = it->second;
  if (!counts || t.up == up) return;
  if (t.ever && now - t.at < kMinInterval) return;  // told again once the minute is over
  t.up = up;
  t.at = now;
  t.ever = true;
  out.push_back(up ? std::move(when_up) : std::move(when_down));
}

std::vector<Notice> StatusNotices::Update(const std::vector<sub::DesktopNodeStatus>& nodes,
                                          const std::vector<sub::DesktopTunnelStatus>& tunnels) {
  std::lock_guard lock(mu_);
  std::vector<Notice> out;
  for (const auto& n : nodes) {
    const bool up = n.State == sub::kNodeConnected;
    // "connecting" after "connected" is a lost node too; "unverified" says nothing.
    const bool counts = up || n.State == sub::kNodeOffline || n.State == sub::kNodeConnecting;
    Consider("node\n" + n.Name, up, counts,
             {"Brindlow：节点连接中断", "节点 " + n.Name + " 已断开，正在重新连接"},
             {"Brindlow：节点已恢复", "节点 " + n.Name + " 已重新连接"}, out);
  }
  for (const auto& t : tunnels) {
    if (t.State == sub::kTunnelVisitor) continue;
    const bool up = t.State == sub::kTunnelOnline;
    const bool counts = up || t.State == sub::kTunnelOffline;
    Consider("tunnel\n" + t.Node + "\n" + t.Name, up, counts, {"Brindlow：隧道离线", "隧道 " + t.Name + " 已离线"},
             {"Brindlow：隧道已恢复", "隧道 " + t.Name + " 已恢复在线"}, out);
  }
  return out;
}

void StatusNotices::Reset() {
  std::lock_guard lock(mu_);
  told_.clear();
}

}  // namespace brindlow::desktop
