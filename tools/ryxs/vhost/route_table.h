// The routes of the virtual-host routers: which proxy serves a request for a domain,
// a path and (for proxies routed by user) the user of the request's Basic credentials.
// One table per router; the server registers a proxy's routes when the proxy starts
// and removes them when it closes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brindlow::ryxs::vhost {

struct RouteConfig {
  std::string proxy_name;
  // Exact names ("www.example.com") or wildcards ("*.example.com"); see RouteDomains.
  std::vector<std::string> domains;
  // Path prefixes; empty (or one "") matches every path.
  std::vector<std::string> locations;
  // Basic credentials a request must carry; none asked when both are empty.
  std::string http_user;
  std::string http_password;
  // When set, the route serves only requests whose Basic user is this name.
  std::string route_by_http_user;
  // Host header sent to the proxy's service instead of the request's (empty: unchanged).
  std::string host_header_rewrite;
  // Headers set on every request before it is forwarded, in this order.
  std::vector<std::pair<std::string, std::string>> request_headers;

  bool NeedsCredentials() const { return !http_user.empty() || !http_password.empty(); }
};

using RoutePtr = std::shared_ptr<const RouteConfig>;

// Domains of a proxy: its custom domains plus subdomain + "." + subdomain_host.
// Fails when a subdomain is asked for and the server has no subdomain host, or when
// the subdomain is not a single label.
Result<std::vector<std::string>> RouteDomains(const std::vector<std::string>& custom_domains,
                                              const std::string& subdomain, const std::string& subdomain_host);

// The host part of a Host header or request target, lower case, without the port
// ("Example.COM:8080" -> "example.com", "[::1]:80" -> "::1").
std::string NormalizeHost(std::string_view host);

class RouteTable {
 public:
  // Adds every (domain, location) of the route. Fails, adding nothing, when the name is
  // already registered, a domain or location is malformed, or another proxy already
  // serves the same domain, location and routing user.
  Error Register(RouteConfig config);
  // Removes every route of the proxy; nothing happens for an unknown name.
  void Unregister(const std::string& proxy_name);

  // The route for a request: the exact host first, then the wildcard forms from the
  // most specific ("*.b.example.com") to the least ("*.com"). For one domain, the routes
  // of the request's user come before routes open to every user, and the longest
  // location that prefixes the path wins. nullptr when nothing matches.
  RoutePtr Lookup(std::string_view host, std::string_view path, std::string_view http_user) const;

 private:
  struct Entry {
    std::string location;
    std::string route_user;
    RoutePtr route;
  };
  const Entry* Find(const std::string& domain, std::string_view path, std::string_view user) const;

  mutable std::mutex mu_;  // registrations come from control sessions, lookups from routers
  std::map<std::string, std::vector<Entry>> by_domain_;  // entries longest location first
  std::map<std::string, RoutePtr> by_name_;
};

}  // namespace brindlow::ryxs::vhost
