// A proxy registered by a client's NewProxy: something on the server side that
// takes user connections and carries each over a work connection of that client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "msg/msg.h"
#include "net/conn.h"
#include "ryxs/connection_budget.h"

namespace brindlow::ryxs {

class Control;
struct ServerConfig;

// Where a user connection came from and went to, as StartWorkConn tells the client.
struct WorkConnAddrs {
  std::string src_addr;
  std::uint16_t src_port = 0;
  std::string dst_addr;
  std::uint16_t dst_port = 0;
};

class Proxy {
 public:
  virtual ~Proxy() = default;
  // Starts serving; the result is the remote address told to the client.
  virtual Result<std::string> Start() = 0;
  // Stops taking users and ends the connections in flight. Synchronous for what
  // others may need at once (the remote port, the routes).
  virtual void Close() = 0;
  // Until every task of the proxy has ended (after Close).
  virtual Awaitable<void> Wait() = 0;
  // The port users reach, 0 when the proxy has none of its own.
  virtual int RemotePort() const { return 0; }
};

// What a proxy gets from the session that registered it.
struct ProxyEnv {
  Executor ex;
  ContextPtr ctx;  // ends with the proxy's control
  const ServerConfig* cfg = nullptr;
  // Every user connection takes a place here while it is served.
  std::shared_ptr<ConnectionBudget> budget;
  // The user a run-time capability proved, when one did: the proxy's domains must
  // be in that user's zone (see account_scope.h).
  std::optional<std::string> account;
  // Opens a ready work connection (StartWorkConn sent, the proxy's layers applied).
  std::function<Awaitable<Result<net::ConnPtr>>(WorkConnAddrs)> open_work_conn;
};

using ProxyFactory = std::function<Result<std::unique_ptr<Proxy>>(ProxyEnv env, const msg::NewProxy& m)>;

// Proxy types this server serves, by NewProxy.proxy_type.
class ProxyRegistry {
 public:
  void Register(std::string type, ProxyFactory f) { factories_[std::move(type)] = std::move(f); }
  // The factory for a type, or the refusal text.
  Result<ProxyFactory> Find(const std::string& type) const;
  // tcp, plus a clear refusal for the kinds served by routers that are not built in.
  static ProxyRegistry Default();

 private:
  std::map<std::string, ProxyFactory> factories_;
};

}  // namespace brindlow::ryxs
