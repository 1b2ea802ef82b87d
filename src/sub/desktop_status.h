// Status reports from the desktop tunnel runtime to the desktop window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace brindlow::sub {

struct DesktopNodeStatus {
  std::string Name;
  std::string State;
  int Tunnels = 0;
  bool operator==(const DesktopNodeStatus&) const = default;
};

struct DesktopTunnelStatus {
  std::string Node;
  std::string Name;
  std::string State;
  bool operator==(const DesktopTunnelStatus&) const = default;
};

// A list that may be absent: a report without nodes keeps the window's previous
// nodes, while a present but empty list clears them.
using DesktopNodeList = std::optional<std::vector<DesktopNodeStatus>>;
using DesktopTunnelList = std::optional<std::vector<DesktopTunnelStatus>>;

// One report. An empty State marks a report that only carries a log line.
struct DesktopStatus {
  std::string State;
  std::string Message;
  int Services = 0;
  int TunnelCount = 0;
  std::string Log;
  DesktopNodeList Nodes;
  DesktopTunnelList TunnelStates;
};

// Where the reports go; called from the runtime's tasks, never under its locks.
using DesktopStatusCallback = std::function<void(const DesktopStatus&)>;

// Absent and empty lists are both left out of the JSON text.
inline bool IsEmptyJSON(const DesktopNodeList& v) { return !v || v->empty(); }
inline bool IsEmptyJSON(const DesktopTunnelList& v) { return !v || v->empty(); }

}  // namespace brindlow::sub

template <>
struct brindlow::json::Record<brindlow::sub::DesktopNodeStatus> {
  using T = brindlow::sub::DesktopNodeStatus;
  static constexpr std::string_view name = "DesktopNodeStatus";
  static constexpr auto fields = std::make_tuple(json::field("name", &T::Name), json::field("state", &T::State),
                                                 json::field("tunnels", &T::Tunnels));
};

template <>
struct brindlow::json::Record<brindlow::sub::DesktopTunnelStatus> {
  using T = brindlow::sub::DesktopTunnelStatus;
  static constexpr std::string_view name = "DesktopTunnelStatus";
  static constexpr auto fields = std::make_tuple(json::field("node", &T::Node), json::field("name", &T::Name),
                                                 json::field("state", &T::State));
};

template <>
struct brindlow::json::Record<brindlow::sub::DesktopStatus> {
  using T = brindlow::sub::DesktopStatus;
  static constexpr std::string_view name = "DesktopStatus";
  static constexpr auto fields = std::make_tuple(
      json::field("state", &T::State), json::field("message", &T::Message), json::field("services", &T::Services),
      json::field("tunnelCount", &T::TunnelCount), json::field("log", &T::Log, json::kOmitEmpty),
      json::field("nodes", &T::Nodes, json::kOmitEmpty), json::field("tunnels", &T::TunnelStates, json::kOmitEmpty));
};
