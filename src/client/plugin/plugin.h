// Client plugins: what a proxy hands its work connections to instead of a local
// service (a forward proxy, a SOCKS5 server, a file server, ...), and the registry
// that makes them by type.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "config/v1/proxy_plugin.h"
#include "net/conn.h"

namespace brindlow::vnet {
class Controller;
}

namespace brindlow::plugin {

// One work connection as a plugin receives it.
struct ConnectionInfo {
  // The layered stream (limit, encryption, compression as configured); the plugin owns it.
  net::ConnPtr Conn;
  // The raw work connection at the bottom of Conn: addresses only, owned through Conn.
  const net::Conn* UnderlyingConn = nullptr;
  // A PROXY protocol header for the local service; empty when none.
  std::string ProxyProtocolHeader;
  // The user that reached the server and the destination there, when the server said.
  std::optional<net::Addr> SrcAddr;
  std::optional<net::Addr> DstAddr;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Error Close() = 0;
  // Called once per work connection, in that connection's task.
  virtual Awaitable<void> Handle(ContextPtr ctx, ConnectionInfo info) = 0;
  virtual std::string Name() const = 0;
};

struct PluginContext {
  std::string Name;  // the proxy's name
  std::shared_ptr<vnet::Controller> VnetController;  // may be absent
};

using CreatorFn =
    std::function<Result<std::shared_ptr<Plugin>>(const PluginContext&, const config::v1::ClientPluginOptions&)>;

// Registers a type at program start; a type registered twice is a programming error.
void Register(const std::string& type, CreatorFn creator);

// Makes the plugin of this type; "plugin [type] is not registered" when none is.
Result<std::shared_ptr<Plugin>> Create(const std::string& type, const std::string& proxy_name,
                                       std::shared_ptr<vnet::Controller> vnet_controller,
                                       const config::v1::ClientPluginOptions& options);

}  // namespace brindlow::plugin
