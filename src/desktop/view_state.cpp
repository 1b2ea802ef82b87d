/*
 * Turns runtime status reports and version strings into the phase, message and label texts shown
 * on the page.
 */
#include "desktop/view_state.h"

#include "base/strings.h"

#include <fmt/format.h>

namespace brindlow::desktop {

std::pair<std::string, std::string> desktopPhase(const sub::DesktopStatus& status) {
  const std::string& s = status.State;
  if (s == "idle" || s == "authenticating" || s == "connecting" || s == "connected" || s == "degraded" ||
      s == "warning" || s == "stopping" || s == "stopped" || s == "error")
    return {s, status.Message};
  // The one state whose message is extended: the page sees "connecting" plus the service and
  // tunnel counts.
  if (s == "configured")
    return {"connecting", fmt::format("{}（服务 {} 个，隧道 {} 条）", status.Message, status.Services, status.TunnelCount)};
  if (s == "online") return {"connected", status.Message};
  if (s == "sync-error") return {"warning", status.Message};
  return {"authenticating", status.Message};  // "syncing" and anything unknown
}

std::string desktopVersionLabel(std::string_view version) {
  std::string v = trimSpace(version);
  if (v.empty()) return "未知版本";
  if (v == "dev") return "开发版（未注入发行版本）";
  // The empty check above makes front() valid here; a leading "v" is kept so "v1.4.1" does not
  // become "vv1.4.1".
  if (v.front() == 'v') return v;
  return "v" + v;
}

std::string trimSpace(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace brindlow::desktop
