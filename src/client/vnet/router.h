// Where the virtual network sends a packet read from the device.
//
// The client router holds the routes of the visitors: a name, its networks and the link
// that carries packets for them; the first route whose network holds the destination
// wins. The server router learns from the links of the proxies: the link on which a
// packet from an address arrived last carries the packets back to that address.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/vnet/ip_net.h"
#include "net/conn.h"

namespace brindlow::vnet {

// A packet link: shared by the router (the device loop writes to it) and its read loop.
using LinkPtr = std::shared_ptr<net::Conn>;

class ClientRouter {
 public:
  // Enters (or replaces) the route of this name.
  void AddRoute(const std::string& name, std::vector<IPNet> routes, LinkPtr conn);
  void DelRoute(const std::string& name);
  // Removes the route whose link is conn (a link that ended).
  void RemoveConnRoute(const net::Conn* conn);
  // The link of the first route holding dst; null when none does.
  LinkPtr FindConn(const asio::ip::address& dst) const;

 private:
  struct RouteElement {
    std::vector<IPNet> routes;
    LinkPtr conn;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, RouteElement> routes_;
};

class ServerRouter {
 public:
  // Remembers conn for packets to src; the link that sent last from an address wins.
  void RegisterSrcIP(const asio::ip::address& src, const LinkPtr& conn);
  LinkPtr FindConn(const asio::ip::address& dst) const;
  // Forgets every address that points to conn (a link that ended).
  void CleanupConn(const net::Conn* conn);

 private:
  mutable std::shared_mutex mu_;
  std::map<asio::ip::address, LinkPtr> src_ip_conns_;
};

}  // namespace brindlow::vnet
