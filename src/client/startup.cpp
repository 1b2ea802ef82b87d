#include "client/startup.h"

#include <mutex>

#include "client/plugin/builtin.h"
#include "client/proxy/tcp_proxy.h"
#include "client/proxy/udp_proxy.h"
#include "client/visitor/virtual_net_plugin.h"

namespace brindlow::client {

void StartUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    proxy::RegisterTCPFamilyProxies();
    proxy::RegisterUDPProxies();
    plugin::RegisterBuiltinPlugins();
    visitor::RegisterBuiltinVisitorPlugins();
    // The QUIC transport needs no process-wide switches here: it never warns about the
    // socket buffer sizes the system caps, and it neither sets nor reads ECN marks
    // (net/quic/socket_options.h).
  });
}

}  // namespace brindlow::client
