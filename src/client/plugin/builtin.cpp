#include "client/plugin/builtin.h"

#include <mutex>

#include "client/plugin/http_proxy.h"
#include "client/plugin/socks5_server.h"

namespace brindlow::plugin {

void RegisterBuiltinPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register("http_proxy", NewHTTPProxyPlugin);
    Register("socks5", NewSocks5Plugin);
  });
}

}  // namespace brindlow::plugin
