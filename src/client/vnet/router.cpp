/*
 * Keeps routes by name and links by source address, each table behind its own shared mutex, so
 * lookups run side by side and changes run alone. Lookups hand out a shared pointer, which keeps
 * the link object alive even if its entry is removed right after.
 */
#include "client/vnet/router.h"

#include <mutex>

namespace brindlow::vnet {

void ClientRouter::AddRoute(const std::string& name, std::vector<IPNet> routes, LinkPtr conn) {
  std::unique_lock lock(mu_);
  routes_[name] = RouteElement{std::move(routes), std::move(conn)};
}

void ClientRouter::DelRoute(const std::string& name) {
  std::unique_lock lock(mu_);
  routes_.erase(name);
}

void ClientRouter::RemoveConnRoute(const net::Conn* conn) {
  std::unique_lock lock(mu_);
  for (auto it = routes_.begin(); it != routes_.end(); ++it) {
    if (it->second.conn.get() == conn) {
      routes_.erase(it);
      return;
    }
  }
}

LinkPtr ClientRouter::FindConn(const asio::ip::address& dst) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, e] : routes_) {
    for (const auto& net : e.routes) {
      if (net.Contains(dst)) return e.conn;
    }
  }
  return nullptr;
}

void ServerRouter::RegisterSrcIP(const asio::ip::address& src, const LinkPtr& conn) {
  {
    // A repeat from the same link needs only the shared lock, so steady traffic does not block
    // lookups.
    std::shared_lock lock(mu_);
    auto it = src_ip_conns_.find(src);
    if (it != src_ip_conns_.end() && it->second == conn) return;
  }
  std::unique_lock lock(mu_);
  src_ip_conns_[src] = conn;
}

LinkPtr ServerRouter::FindConn(const asio::ip::address& dst) const {
  std::shared_lock lock(mu_);
  auto it = src_ip_conns_.find(dst);
  return it == src_ip_conns_.end() ? nullptr : it->second;
}

void ServerRouter::CleanupConn(const net::Conn* conn) {
  std::unique_lock lock(mu_);
  std::erase_if(src_ip_conns_, [conn](const auto& kv) { return kv.second.get() == conn; });
}

}  // namespace brindlow::vnet
