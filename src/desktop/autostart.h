// Start at login: the XDG autostart entry ($XDG_CONFIG_HOME/autostart/<app id>.desktop)
// that desktops read when a user logs in. The entry starts this program with
// --hidden, so it comes up in the tray without opening its window.
#pragma once

#include <string>

#include "base/error.h"

namespace brindlow::desktop {

inline constexpr const char* kAppId = "com.pelnore.Brindlow";
inline constexpr const char* kStartHiddenFlag = "--hidden";

// The entry's path: $XDG_CONFIG_HOME/autostart/..., or ~/.config/autostart/...; an
// error when neither variable gives an absolute folder.
Result<std::string> AutostartEntryPath();
bool AutostartEnabled();
// Writes the entry for `program` (an absolute path), or removes it. Writing replaces
// the file at once (a temporary file renamed over it).
Error SetAutostart(bool on, const std::string& program);
// The entry's text for `program`.
std::string AutostartEntry(const std::string& program);

}  // namespace brindlow::desktop
