#include "desktop/view_state.h"

#include "base/strings.h"

#include <fmt/format.h>

namespace brindlow::desktop {

std::pair<std::string, std::string> desktopPhase(const sub::DesktopStatus& status) {
  const std::string& s = status.State;
  if (s == "idle" || s == "authenticating" || s == "connecting" || s == "connected" || s == "degraded" ||
      s == "warning" || s == "stopping" || s == "stopped" || s == "error")
    return {s, status.Message};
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
  if (v.front() == 'v') return v;
  return "v" + v;
}

namespace {

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // every byte that does not continue a sequence starts one
  }
  return n;
}

}  // namespace

std::string trimSpace(std::string_view s) { return std::string(TrimSpace(s)); }

std::string redactSecrets(std::string_view text, std::string_view secret) {
  if (CodePoints(secret) < 3) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append("[已隐藏]");
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace brindlow::desktop
