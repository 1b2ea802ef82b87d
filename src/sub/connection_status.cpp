/*
 * Derives what the desktop shows from the services and their configurations: node names, a label
 * for each tunnel, a state for each node and the totals. The phase of a proxy is looked up by
 * name, combined with the node's reconnecting flag into a label, and the labels of a node decide
 * its state. Nothing is kept between calls.
 */
#include "sub/connection_status.h"

#include "base/strings.h"

namespace brindlow::sub {

// An address containing a colon is bracketed so that the port stays readable: "::1" with port 7000
// gives "[::1]:7000", while "host" gives "host:7000". Without an address the name counts from one,
// so index 0 gives "节点-1".
std::string desktopNodeName(const config::v1::ClientCommonConfig* cfg, const config::validation::ProxyList&,
                            const config::validation::VisitorList&, std::size_t index) {
  if (cfg != nullptr) {
    const std::string_view addr = TrimSpace(cfg->ServerAddr);
    if (!addr.empty()) {
      const std::string port = std::to_string(cfg->ServerPort);
      if (addr.find(':') != std::string_view::npos) return "[" + std::string(addr) + "]:" + port;
      return std::string(addr) + ":" + port;
    }
  }
  return "节点-" + std::to_string(index + 1);
}

std::string desktopNodeName(const ConfigList& configs, std::size_t index) {
  const auto& c = configs[index];
  return desktopNodeName(&c.cfg, c.proxyCfgs, c.visitorCfgs, index);
}

// Asks the services in list order and takes the first that knows the name, whichever node it
// belongs to. The empty result means that none does.
std::string desktopProxyPhase(const ServiceList& services, const std::string& name) {
  for (const auto& svc : services) {
    if (!svc) continue;
    if (auto status = svc->getProxyStatus(name)) return status->Phase;
  }
  return "";
}

// Phases not named here, the empty one included, count as connecting. A closed or failed proxy is
// offline only while its node is not reconnecting.
std::string_view desktopTunnelLabel(std::string_view phase, bool reconnecting) {
  if (phase == "running") return kTunnelOnline;
  if (phase == "closed" || phase == "check failed") return reconnecting ? kTunnelConnecting : kTunnelOffline;
  return kTunnelConnecting;
}

// A missing service counts as reconnecting, so its tunnels show as connecting rather than offline.
bool desktopNodeReconnecting(const ServiceList& services, std::size_t index) {
  return index >= services.size() || !services[index] || services[index]->IsReconnecting();
}

int desktopTunnelCount(const ConfigList& configs) {
  std::size_t n = 0;
  for (const auto& c : configs) n += c.proxyCfgs.size() + c.visitorCfgs.size();
  return static_cast<int>(n);
}

desktopConnectionSnapshot desktopConnectionStatuses(const ServiceList& services, const ConfigList& configs) {
  desktopConnectionSnapshot out;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const auto& node = configs[i];
    const std::string name = desktopNodeName(configs, i);
    const bool reconnecting = desktopNodeReconnecting(services, i);
    bool any_online = false, any_connecting = false, all_offline = true;
    for (const auto& p : node.proxyCfgs) {
      const std::string& proxy = p->GetBaseConfig().Name;
      const std::string_view label = desktopTunnelLabel(desktopProxyPhase(services, proxy), reconnecting);
      any_online = any_online || label == kTunnelOnline;
      any_connecting = any_connecting || label == kTunnelConnecting;
      all_offline = all_offline && label == kTunnelOffline;
      out.tunnels.push_back({name, proxy, std::string(label)});
    }
    for (const auto& v : node.visitorCfgs) {
      out.tunnels.push_back({name, v->GetBaseConfig().Name, std::string(kTunnelVisitor)});
    }
    std::string_view state = kNodeUnverified;
    // The order of the tests matters. One online proxy makes the node connected whatever the
    // others do, and a node without proxies must be caught before the last test, because
    // all_offline is still true for it. Proxies that are offline and connecting give a connecting
    // node.
    if (any_online) {
      state = kNodeConnected;
    } else if (node.proxyCfgs.empty()) {
      state = kNodeUnverified;
    } else if (any_connecting) {
      state = kNodeConnecting;
    } else if (all_offline) {
      state = kNodeOffline;
    }
    out.nodes.push_back({name, std::string(state), static_cast<int>(node.proxyCfgs.size() + node.visitorCfgs.size())});
  }
  return out;
}

// Counts proxies only: with 3 proxies and 2 visitors the three totals add up to 3, while
// desktopTunnelCount gives 5.
desktopPhaseSummary desktopTunnelPhaseSummary(const ServiceList& services, const ConfigList& configs) {
  desktopPhaseSummary out;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const std::string name = desktopNodeName(configs, i);
    const bool reconnecting = desktopNodeReconnecting(services, i);
    for (const auto& p : configs[i].proxyCfgs) {
      const std::string& proxy = p->GetBaseConfig().Name;
      const std::string_view label = desktopTunnelLabel(desktopProxyPhase(services, proxy), reconnecting);
      if (label == kTunnelOnline) ++out.online;
      if (label == kTunnelConnecting) ++out.connecting;
      if (label == kTunnelOffline) ++out.offline;
      out.lines.push_back("[节点 " + name + "] [隧道 " + proxy + "] → " + std::string(label));
    }
  }
  return out;
}

}  // namespace brindlow::sub
