/*
 * Turns a client's request for a routed proxy into a route in a shared vhost::Router. The factory
 * checks the multiplexer, the domains and the account's zone, then copies the fields that kind
 * uses; the route is registered in Start and removed in Close. The router is held as a raw
 * pointer, so it must outlive the factory and its proxies.
 */
#include "ryxs/proxy/routed_proxy.h"

#include "ryxs/account_scope.h"
#include "ryxs/vhost/route_table.h"
#include "ryxs/vhost/router.h"

namespace brindlow::ryxs {

namespace {

class RoutedProxy final : public Proxy {
 public:
  RoutedProxy(vhost::Router* router, vhost::RouteConfig route, std::uint16_t port)
      : router_(router), route_(std::move(route)), port_(port) {}

  Result<std::string> Start() override {
    if (auto err = router_->Routes().Register(route_)) return err;
    // Set only after success: when Register refuses, Close must not unregister by name a route
    // this object never added.
    registered_ = true;
    std::string addr = route_.domains.empty() ? std::string() : route_.domains.front();
    // Only the first domain is reported: a.test and b.test on port 8080 give "a.test:8080".
    return addr + ":" + std::to_string(port_);
  }

  void Close() override {
    // Connections already routed end with the work connections of the session.
    if (registered_) router_->Routes().Unregister(route_.proxy_name);
    registered_ = false;
  }

  // No task is started here, so there is nothing to wait for.
  Awaitable<void> Wait() override { co_return; }
  int RemotePort() const override { return port_; }

 private:
  vhost::Router* router_;
  vhost::RouteConfig route_;
  std::uint16_t port_;
  bool registered_ = false;
};

}  // namespace

ProxyFactory RoutedProxyFactory(std::string type, vhost::Router* router, std::uint16_t port,
                                std::string subdomain_host) {
  return [type = std::move(type), router, port, subdomain_host = std::move(subdomain_host)](
             ProxyEnv env, const msg::NewProxy& m) -> Result<std::unique_ptr<Proxy>> {
    if (type == "tcpmux" && m.Multiplexer != "httpconnect") {
      return Error::New("tcpmux multiplexer [" + m.Multiplexer + "] is not supported, only httpconnect");
    }
    auto domains = vhost::RouteDomains(m.CustomDomains, m.SubDomain, subdomain_host);
    if (!domains) return domains.error();
    if (domains->empty()) return Error::New("a " + type + " proxy needs custom domains or a subdomain");
    if (env.account) {
      // One domain outside the account's zone refuses the whole proxy.
      for (const auto& d : *domains) {
        if (auto err = CheckAccountDomain(*env.account, subdomain_host, d)) return err;
      }
    }
    vhost::RouteConfig route;
    route.proxy_name = m.ProxyName;
    route.domains = std::move(domains).value();
    if (type == "http") {
      route.locations = m.Locations;
      route.host_header_rewrite = m.HostHeaderRewrite;
      for (const auto& [name, value] : m.Headers) route.request_headers.emplace_back(name, value);
    }
    // An https route carries just its name and domains; tcpmux fills this block and http both.
    if (type == "http" || type == "tcpmux") {
      route.http_user = m.HTTPUser;
      route.http_password = m.HTTPPwd;
      route.route_by_http_user = m.RouteByHTTPUser;
    }
    return std::unique_ptr<Proxy>(new RoutedProxy(router, std::move(route), port));
  };
}

}  // namespace brindlow::ryxs
