#include "ryxs/proxy/proxy.h"
#include "ryxs/proxy/tcp_proxy.h"

namespace brindlow::ryxs {

Result<ProxyFactory> ProxyRegistry::Find(const std::string& type) const {
  auto it = factories_.find(type);
  if (it == factories_.end()) return Error::New("proxy type [" + type + "] is not supported by this server");
  return it->second;
}

ProxyRegistry ProxyRegistry::Default() {
  ProxyRegistry r;
  r.Register("tcp", NewTcpProxy);
  // Routed kinds: their routers plug in here; until then a client is told why.
  for (const char* type : {"http", "https", "tcpmux"}) {
    r.Register(type, [t = std::string(type)](ProxyEnv, const msg::NewProxy&) -> Result<std::unique_ptr<Proxy>> {
      return Error::New("proxy type [" + t + "] needs a router this server does not run");
    });
  }
  return r;
}

}  // namespace brindlow::ryxs
