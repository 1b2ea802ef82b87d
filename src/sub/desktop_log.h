// The log lines the desktop shows: each line carries the time of day and a level tag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace brindlow::sub {

// The configuration poll interval the texts tell the user about, in seconds.
inline constexpr int kDesktopSyncIntervalSeconds = 10;

// Splits text at "\n" and puts "[hh:mm:ss] " (local time of day from `clock`, the
// same for every line) before each line, and a level tag after it unless the line
// already starts with "[INFO]", "[WARN]" or "[ERROR]".
std::string formatDesktopLog(std::string_view state, std::string_view text, const Clock& clock = SystemClock());

std::string desktopNoTunnelLog(int services);
// "配置已同步：…" followed by the per-tunnel lines, or the no-tunnel text.
std::string desktopConfiguredLog(int services, int tunnels, const std::vector<std::string>& lines);
std::string desktopSyncedLog(int services, int tunnels, int online, int connecting, int offline);

}  // namespace brindlow::sub
