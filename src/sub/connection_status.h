// How the desktop names nodes and classifies tunnels from the live services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/v1/common.h"
#include "sub/desktop_status.h"
#include "sub/node_service.h"

namespace brindlow::sub {

// Tunnel labels.
inline constexpr std::string_view kTunnelOnline = "在线";
inline constexpr std::string_view kTunnelOffline = "离线";
inline constexpr std::string_view kTunnelConnecting = "连接中";
inline constexpr std::string_view kTunnelVisitor = "状态不可查（访客）";
// Node states.
inline constexpr std::string_view kNodeConnected = "已连接";
inline constexpr std::string_view kNodeConnecting = "连接中";
inline constexpr std::string_view kNodeOffline = "离线";
inline constexpr std::string_view kNodeUnverified = "未核验";

// "addr:port" ("[addr]:port" for an address with a colon), or "节点-N" (index + 1)
// when there is no configuration or its server address is blank. The proxy and
// visitor lists do not take part.
std::string desktopNodeName(const config::v1::ClientCommonConfig* cfg, const config::validation::ProxyList& proxies,
                            const config::validation::VisitorList& visitors, std::size_t index);
std::string desktopNodeName(const ConfigList& configs, std::size_t index);

// The phase of the first service that knows the proxy; "" when none does.
std::string desktopProxyPhase(const ServiceList& services, const std::string& name);

// The label of a proxy in `phase` on a node that is (or is not) reconnecting.
std::string_view desktopTunnelLabel(std::string_view phase, bool reconnecting);

// Whether node i counts as reconnecting: no service there, or one without a session.
bool desktopNodeReconnecting(const ServiceList& services, std::size_t index);

// Proxies plus visitors over every node.
int desktopTunnelCount(const ConfigList& configs);

struct desktopConnectionSnapshot {
  std::vector<DesktopNodeStatus> nodes;
  std::vector<DesktopTunnelStatus> tunnels;
};

desktopConnectionSnapshot desktopConnectionStatuses(const ServiceList& services, const ConfigList& configs);

struct desktopPhaseSummary {
  std::vector<std::string> lines;  // "[节点 N] [隧道 P] → label", one per proxy
  int online = 0;
  int connecting = 0;
  int offline = 0;
};

// Proxies only: visitors have no status to read.
desktopPhaseSummary desktopTunnelPhaseSummary(const ServiceList& services, const ConfigList& configs);

}  // namespace brindlow::sub
