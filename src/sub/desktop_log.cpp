/*
 * Turns report texts into the desktop's log lines. The text builders return plain text without a
 * time, with newlines between entries, and formatDesktopLog stamps and tags every entry on its
 * own. A builder can therefore mix lines of different severity in one text.
 */
#include "sub/desktop_log.h"

#include <ctime>
#include <vector>

namespace brindlow::sub {

namespace {

bool HasLevelTag(std::string_view line) {
  return line.starts_with("[INFO]") || line.starts_with("[WARN]") || line.starts_with("[ERROR]");
}

// The state outranks the wording: "error" and the warning states decide at once, and the word
// search runs only for the others. Under "online", a line with "已离线" becomes WARN while one with
// "已上线" stays INFO.
std::string_view LevelFor(std::string_view state, std::string_view line) {
  if (state == "error") return "ERROR";
  if (state == "warning" || state == "sync-error" || state == "degraded") return "WARN";
  for (std::string_view word : {"失败", "错误", "已离线", "异常", "重连中"}) {
    if (line.find(word) != std::string_view::npos) return "WARN";
  }
  return "INFO";
}

std::string TimeOfDay(const Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent calls share no static buffer as they
  // would with localtime.
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

}  // namespace

std::string formatDesktopLog(std::string_view state, std::string_view text, const Clock& clock) {
  const std::string prefix = "[" + TimeOfDay(clock) + "] ";
  std::string out;
  std::size_t start = 0;
  // The last piece is written before the loop ends, so an empty text still gives one stamped line,
  // and "a\n" gives two, the second blank after its tag.
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (start != 0) out += '\n';
    out += prefix;
    if (!HasLevelTag(line)) {
      out += '[';
      out += LevelFor(state, line);
      out += "] ";
    }
    out += line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string desktopNoTunnelLog(int services) {
  return "当前暂无可用隧道：服务 " + std::to_string(services) + " 个，" + std::to_string(kDesktopSyncIntervalSeconds) +
         " 秒后继续同步";
}

std::string desktopConfiguredLog(int services, int tunnels, const std::vector<std::string>& lines) {
  if (tunnels == 0) return desktopNoTunnelLog(services);
  std::string out = "配置已同步：服务 " + std::to_string(services) + " 个，隧道 " + std::to_string(tunnels) + " 条";
  for (const auto& line : lines) {
    out += '\n';
    out += line;
  }
  return out;
}

std::string desktopSyncedLog(int services, int tunnels, int online, int connecting, int offline) {
  if (tunnels == 0) return desktopNoTunnelLog(services);
  return "配置同步正常：服务 " + std::to_string(services) + " 个，隧道 " + std::to_string(tunnels) + " 条（在线 " +
         std::to_string(online) + " / 连接中 " + std::to_string(connecting) + " / 离线 " + std::to_string(offline) +
         "）";
}

}  // namespace brindlow::sub
