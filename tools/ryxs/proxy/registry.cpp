#include "ryxs/proxy/proxy.h"
#include "ryxs/proxy/secret_proxy.h"
#include "ryxs/proxy/tcp_proxy.h"
#include "ryxs/proxy/udp_proxy.h"

namespace brindlow::ryxs {

Result<ProxyFactory> ProxyRegistry::Find(const std::string& type) const {
  auto it = factories_.find(type);
  if (it == factories_.end()) return Error::New("proxy type [" + type + "] is not supported by this server");
  return it->second;
}

ProxyRegistry ProxyRegistry::Default() {
  ProxyRegistry r;
  r.Register("tcp", NewTcpProxy);
  r.Register("stcp", NewSecretProxy);
  r.Register("sudp", NewSecretProxy);
  r.Register("udp", NewUdpProxy);
  // Routed kinds: the server replaces these with its routers' factories for the
  // ports it was configured with; without the port a client is told why.
  for (const auto& [type, setting] : {std::pair{"http", "vhostHTTPPort"}, std::pair{"https", "vhostHTTPSPort"},
                                      std::pair{"tcpmux", "tcpmuxHTTPConnectPort"}}) {
    r.Register(type, [t = std::string(type), s = std::string(setting)](
                         ProxyEnv, const msg::NewProxy&) -> Result<std::unique_ptr<Proxy>> {
      return Error::New("proxy type [" + t + "] is not served: the server has no " + s);
    });
  }
  return r;
}

}  // namespace brindlow::ryxs
