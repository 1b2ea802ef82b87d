// The state the desktop pushes to its page, and the texts derived from runtime reports.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "desktop/redact.h"
#include "sub/desktop_status.h"

namespace brindlow::desktop {

struct viewState {
  std::string Phase;
  std::string Version;
  bool Configured = false;
  std::string Account;
  std::string Message;
  bool Remember = false;
  std::string Update;
  std::string UpdateVersion;
  bool Updating = false;
  std::string UpdateError;
  std::vector<std::string> Logs;
  std::vector<sub::DesktopNodeStatus> Nodes;
  std::vector<sub::DesktopTunnelStatus> Tunnels;
};

// Maps a runtime report to the page's phase and message.
std::pair<std::string, std::string> desktopPhase(const sub::DesktopStatus& status);
// "1.4.1" -> "v1.4.1"; empty and development builds get their own labels.
std::string desktopVersionLabel(std::string_view version);
// Trims leading and trailing white space, Unicode spaces included.
std::string trimSpace(std::string_view s);

}  // namespace brindlow::desktop

template <>
struct brindlow::json::Record<brindlow::desktop::viewState> {
  using T = brindlow::desktop::viewState;
  static constexpr std::string_view name = "viewState";
  static constexpr auto fields = std::make_tuple(
      json::field("phase", &T::Phase), json::field("version", &T::Version),
      json::field("configured", &T::Configured), json::field("account", &T::Account),
      json::field("message", &T::Message), json::field("remember", &T::Remember), json::field("update", &T::Update),
      json::field("updateVersion", &T::UpdateVersion, json::kOmitEmpty),
      json::field("updating", &T::Updating, json::kOmitEmpty),
      json::field("updateError", &T::UpdateError, json::kOmitEmpty),
      json::field("logs", &T::Logs, json::kNullWhenEmpty), json::field("nodes", &T::Nodes, json::kNullWhenEmpty),
      json::field("tunnels", &T::Tunnels, json::kNullWhenEmpty));
};
