/*
 * Keeps the routes in two maps guarded by one mutex: one from domain to its entries, used for
 * lookups, and one from proxy name to its route, used to refuse duplicates and to find what to
 * remove. Register checks and normalizes a configuration, then shares one immutable copy of it
 * among all its entries. Lookup normalizes the host the same way, to lower case, and tries the
 * exact name before wildcards. It depends on the order Register gives the entries, longest
 * location first.
 */
#include "ryxs/vhost/route_table.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace brindlow::ryxs::vhost {

namespace {

bool IsDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A domain is labels of letters, digits, '-' and '_', with an optional leading "*."
// wildcard label; it is stored in lower case.
Result<std::string> CheckDomain(std::string_view raw) {
  // Lowering comes before the check because IsDomainChar accepts no capitals.
  std::string d = ToLower(raw);
  std::string_view rest = d;
  // Only a leading "*." is taken off, and '*' is not a domain character, so "*.example.com" passes
  // while "*" and "a.*.com" fail.
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  bool ok = !rest.empty() && rest.size() <= 253 && rest.front() != '.' && rest.back() != '.' &&
            rest.find("..") == std::string_view::npos && std::all_of(rest.begin(), rest.end(), IsDomainChar);
  if (!ok) return Error::New("invalid domain \"" + std::string(raw) + "\"");
  return d;
}

Error CheckLocation(const std::string& location) {
  if (location.empty() || location.front() == '/') return {};
  return Error::New("invalid location \"" + location + "\": it must start with \"/\"");
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header values come from the client's proxy settings: nothing in them may end the
// line or the head they are written into.
bool IsFieldValue(std::string_view v) {
  // Where char is signed, bytes from 0x80 up are negative; the c >= 0 test lets them through
  // instead of treating them as control characters. Tab is allowed too.
  return std::none_of(v.begin(), v.end(), [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7f; });
}

Error CheckHeaders(const RouteConfig& r) {
  for (const auto& [name, value] : r.request_headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return Error::New("invalid request header name \"" + name + "\"");
    }
    if (!IsFieldValue(value)) return Error::New("invalid value of request header \"" + name + "\"");
  }
  if (!IsFieldValue(r.host_header_rewrite) || r.host_header_rewrite.find(' ') != std::string::npos) {
    return Error::New("invalid host header rewrite \"" + r.host_header_rewrite + "\"");
  }
  return {};
}

}  // namespace

// Custom domains come first, with empty ones skipped; subdomain "app" on host "example.com" adds
// "app.example.com". Apart from the single-label test, the spelling of the names is left to
// Register.
Result<std::vector<std::string>> RouteDomains(const std::vector<std::string>& custom_domains,
                                              const std::string& subdomain, const std::string& subdomain_host) {
  std::vector<std::string> out;
  for (const auto& d : custom_domains) {
    if (!d.empty()) out.push_back(d);
  }
  if (!subdomain.empty()) {
    if (subdomain_host.empty()) return Error::New("subdomain is not supported because this server has no subdomain host");
    if (subdomain.find('.') != std::string::npos || subdomain.find('*') != std::string::npos) {
      return Error::New("invalid subdomain \"" + subdomain + "\": it must be a single label");
    }
    out.push_back(subdomain + "." + subdomain_host);
  }
  return out;
}

std::string NormalizeHost(std::string_view host) {
  host = TrimSpace(host);
  if (host.starts_with('[')) {
    auto close = host.find(']');
    // Without a closing bracket, everything after the opening one is taken as the host.
    return ToLower(close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1));
  }
  // More than one colon without brackets is a bare IPv6 address: no port to strip.
  auto colon = host.find(':');
  // "example.com:8080" has one colon and loses its port, while "::1" has two and stays whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return ToLower(host);
}

// All validation runs before the lock is taken, so a malformed configuration never touches the
// maps. The sets drop repeated domains and locations, which would otherwise produce duplicate
// entries.
Error RouteTable::Register(RouteConfig config) {
  if (config.proxy_name.empty()) return Error::New("route has no proxy name");
  if (config.domains.empty()) return Error::New("proxy \"" + config.proxy_name + "\" has no domain to route");
  std::set<std::string> domains;
  for (const auto& raw : config.domains) {
    auto d = CheckDomain(raw);
    if (!d.ok()) return d.error();
    domains.insert(*d);
  }
  std::set<std::string> locations;
  // The empty location stands for every path; without it the loops over locations below would add
  // no entry at all.
  if (config.locations.empty()) locations.insert("");
  for (const auto& l : config.locations) {
    if (auto err = CheckLocation(l)) return err;
    locations.insert(l);
  }
  if (auto err = CheckHeaders(config)) return err;
  config.domains.assign(domains.begin(), domains.end());
  config.locations.assign(locations.begin(), locations.end());
  auto route = std::make_shared<const RouteConfig>(std::move(config));
  const RouteConfig& r = *route;

  std::lock_guard lock(mu_);
  if (by_name_.count(r.proxy_name) != 0) return Error::New("proxy \"" + r.proxy_name + "\" already has routes");
  // Every domain is checked for conflicts before the first entry is added, under the same lock, so
  // a refusal leaves the table unchanged. A conflict needs equal location and equal routing user:
  // "/" and "/api" on one domain may belong to different proxies.
  for (const auto& d : r.domains) {
    auto it = by_domain_.find(d);
    if (it == by_domain_.end()) continue;
    for (const auto& l : r.locations) {
      for (const Entry& e : it->second) {
        if (e.location != l || e.route_user != r.route_by_http_user) continue;
        std::string text = "route conflict: domain \"" + d + "\"";
        if (!l.empty()) text += " location \"" + l + "\"";
        if (!r.route_by_http_user.empty()) text += " user \"" + r.route_by_http_user + "\"";
        return Error::New(text + " is already served by proxy \"" + e.route->proxy_name + "\"");
      }
    }
  }
  for (const auto& d : r.domains) {
    auto& entries = by_domain_[d];
    for (const auto& l : r.locations) entries.push_back(Entry{l, r.route_by_http_user, route});
    // Find takes the first match, so "/api/v1" must stand before "/api". The stable sort keeps
    // entries of equal length in registration order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.location.size() > b.location.size(); });
  }
  by_name_.emplace(r.proxy_name, route);
  return {};
}

void RouteTable::Unregister(const std::string& proxy_name) {
  std::lock_guard lock(mu_);
  auto named = by_name_.find(proxy_name);
  if (named == by_name_.end()) return;
  for (const auto& d : named->second->domains) {
    auto it = by_domain_.find(d);
    if (it == by_domain_.end()) continue;
    // Comparing pointers removes just this proxy's entries and leaves those other proxies have on
    // the same domain.
    std::erase_if(it->second, [&](const Entry& e) { return e.route == named->second; });
    if (it->second.empty()) by_domain_.erase(it);
  }
  // Erased last, because the loop reads the domains through this entry.
  by_name_.erase(named);
}

// The caller must hold mu_, and the returned pointer is good only while it does: a later
// registration or removal can move or destroy the entry.
const RouteTable::Entry* RouteTable::Find(const std::string& domain, std::string_view path,
                                          std::string_view user) const {
  auto it = by_domain_.find(domain);
  if (it == by_domain_.end()) return nullptr;
  // A user's own routes first; then the routes open to everyone.
  for (std::string_view wanted : {user, std::string_view()}) {
    for (const Entry& e : it->second) {  // longest location first
      if (e.route_user == wanted && path.starts_with(e.location)) return &e;
    }
    // With no user, the second pass would repeat the first, so the search ends here.
    if (user.empty()) break;
  }
  return nullptr;
}

// Returns a shared pointer copied under the lock, so a request can go on using its route after the
// proxy is unregistered.
RoutePtr RouteTable::Lookup(std::string_view host, std::string_view path, std::string_view http_user) const {
  std::string name = NormalizeHost(host);
  if (name.empty()) return nullptr;
  std::lock_guard lock(mu_);
  if (const Entry* e = Find(name, path, http_user)) return e->route;
  // Each step replaces the labels before a dot with "*": "a.b.example.com" tries
  // "*.b.example.com", "*.example.com", then "*.com". A wildcard therefore does not cover its bare
  // domain, as "example.com" tries only "*.com".
  for (auto dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    if (const Entry* e = Find("*" + name.substr(dot), path, http_user)) return e->route;
  }
  return nullptr;
}

}  // namespace brindlow::ryxs::vhost
