// One logged-in client on the server: its (encrypted) control stream, the pool of
// work connections it offered, and the proxies it registered.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"
#include "base/time.h"
#include "msg/msg.h"
#include "net/conn.h"
#include "ryxs/connection_budget.h"
#include "ryxs/proxy/proxy.h"
#include "ryxs/visitor_check.h"

namespace brindlow::msg {
class Dispatcher;
}
namespace brindlow::limit {
class TokenBucket;
}

namespace brindlow::ryxs {

class Server;

// What every work connection of one proxy is wrapped in, from the wire inwards:
// the server-side bandwidth limit, encryption, compression.
struct ProxyLayers {
  std::string name;
  bool encrypt = false;
  bool compress = false;
  std::shared_ptr<limit::TokenBucket> limiter;  // shared by all connections of the proxy
};

class Control : public std::enable_shared_from_this<Control> {
 public:
  // `conn` is the control stream after the login answer, already encrypted when
  // the client encrypts it. `over_mux`: the stream rides a yamux session, whose own
  // keep-alive watches a client that sends no pings.
  Control(Server& server, net::ConnPtr conn, std::string run_id, msg::Login login, bool over_mux);
  ~Control();

  // Serves the session until the stream ends or Close; then closes the proxies and
  // the pooled work connections and returns once every task of the session ended.
  Awaitable<void> Run(ContextPtr parent);
  // Ends the session: closes the stream and, at once, every proxy (their names and
  // ports are free when Close returns). Idempotent.
  void Close();

  // A work connection the client opened for this session; extra ones are closed.
  void PutWorkConn(net::ConnPtr conn);
  // A work connection bound to `proxy` (StartWorkConn sent, layers applied).
  Awaitable<Result<net::ConnPtr>> OpenWorkConn(std::shared_ptr<const ProxyLayers> proxy, WorkConnAddrs addrs);

  // A secret proxy of this session that visitors may reach, by name.
  struct VisitTarget {
    SecretProxyInfo info;
    std::shared_ptr<const ProxyLayers> layers;
    std::shared_ptr<ConnectionBudget> visitors;  // visitor connections served at once
  };
  std::optional<VisitTarget> FindSecretProxy(const std::string& name) const;
  // Visitor connections one secret proxy serves at once.
  static constexpr std::size_t kMaxVisitorsPerProxy = 256;

  // The same for a proxy of this session by name.
  Awaitable<Result<net::ConnPtr>> OpenWorkConnFor(std::string proxy_name, WorkConnAddrs addrs);

  const std::string& RunID() const { return run_id_; }
  const msg::Login& login() const { return login_; }
  std::size_t ProxyCount() const { return proxies_.size(); }

 private:
  struct ProxyEntry {
    msg::NewProxy msg;
    std::shared_ptr<const ProxyLayers> layers;
    std::shared_ptr<Proxy> proxy;
    std::shared_ptr<ConnectionBudget> visitors;
  };

  static Awaitable<Result<net::ConnPtr>> OpenVia(std::weak_ptr<Control> weak,
                                                 std::shared_ptr<const ProxyLayers> proxy, WorkConnAddrs addrs);
  Awaitable<void> OnNewProxy(msg::Message m);
  Awaitable<void> OnCloseProxy(msg::Message m);
  Awaitable<void> OnPing(msg::Message m);
  Awaitable<void> HeartbeatCheck(ContextPtr ctx);
  Error RegisterProxy(const msg::NewProxy& m, std::string& remote_addr);
  void CloseProxy(const std::string& name);
  void WindDown(std::shared_ptr<Proxy> proxy);
  // Takes a pooled work connection or asks the client for one and waits.
  Awaitable<Result<net::ConnPtr>> TakeWorkConn();
  Awaitable<void> RequestWorkConn();

  Server& server_;
  net::ConnPtr conn_;
  const std::string run_id_;
  const msg::Login login_;
  const bool over_mux_;
  Executor ex_;
  ContextPtr ctx_;
  std::optional<TaskGroup> tasks_;
  std::unique_ptr<msg::Dispatcher> dispatcher_;
  Channel<net::ConnPtr> pool_;
  std::map<std::string, ProxyEntry> proxies_;
  bool closed_ = false;
  bool pinged_ = false;
  Clock::TimePoint last_ping_;
};

}  // namespace brindlow::ryxs
