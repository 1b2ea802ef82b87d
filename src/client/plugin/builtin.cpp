/*
 * Binds each plugin type name to the factory function that creates it, once per process.
 */
#include "client/plugin/builtin.h"

#include <mutex>

#include "client/plugin/http_proxy.h"
#include "client/plugin/reverse_proxy.h"
#include "client/plugin/socks5_server.h"
#include "client/plugin/static_file.h"
#include "client/plugin/tls2raw.h"
#include "client/plugin/unix_domain_socket.h"
#include "client/plugin/virtual_net.h"

namespace brindlow::plugin {

void RegisterBuiltinPlugins() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so each returns with the full set
  // registered. If a registration throws, the flag stays unset and the next call runs the list
  // again.
  std::call_once(once, [] {
    Register("http_proxy", NewHTTPProxyPlugin);
    Register("socks5", NewSocks5Plugin);
    Register("static_file", NewStaticFilePlugin);
    Register("unix_domain_socket", NewUnixDomainSocketPlugin);
    Register("tls2raw", NewTLS2RawPlugin);
    Register("http2http", NewHTTP2HTTPPlugin);
    Register("http2https", NewHTTP2HTTPSPlugin);
    Register("https2http", NewHTTPS2HTTPPlugin);
    Register("https2https", NewHTTPS2HTTPSPlugin);
    Register("virtual_net", NewVirtualNetPlugin);
  });
}

}  // namespace brindlow::plugin
