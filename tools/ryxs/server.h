// The ryxs tunnel server: one listener for every transport, logins, control
// sessions, work connections and the proxies clients register.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "base/time.h"
#include "net/tcp.h"
#include "ryxs/config.h"
#include "ryxs/connection_budget.h"
#include "ryxs/events.h"
#include "ryxs/login_check.h"
#include "ryxs/proxy/proxy.h"

namespace brindlow::net::kcp {
class Listener;
}

namespace boost::asio::ssl {
class context;
}

namespace brindlow::net::quic {
class Connection;
class Listener;
}  // namespace brindlow::net::quic

namespace brindlow::ryxs {

class Control;
class SessionLoginWatch;
namespace vhost {
class Router;
}

// The version ryxs reports in LoginResp.
std::string ServerVersion();

struct ServerOptions {
  ServerConfig cfg;
  EventSink events;  // ready / proxy lines; none when empty
  Clock* clock = &SystemClock();
  std::optional<ProxyRegistry> registry;  // empty: ProxyRegistry::Default()
};

class Server {
  struct Private {};

 public:
  // Binds every configured port (so the ready line can name them) without serving yet.
  static Result<std::unique_ptr<Server>> Listen(const Executor& ex, const ContextPtr& parent, ServerOptions opts);
  Server(Private, const Executor& ex, const ContextPtr& parent, ServerOptions opts);
  ~Server();

  // Streams of one multiplexed connection that may wait for their first message at
  // once while no client is logged in over it: whoever opened it gets no more of the
  // connection slots before saying who it is (a client needs one, for its login).
  static constexpr std::size_t kMaxStreamsBeforeLogin = 8;

  // Starts serving and emits the ready line.
  void Start();
  // Closes the listeners and every session; Wait then returns once all tasks ended.
  void Stop();
  Awaitable<void> Wait();

  std::uint16_t BindPort() const { return listener_->Port(); }
  // Every bound port by its ready-line name.
  std::vector<std::pair<std::string, std::uint16_t>> BoundPorts() const;
  std::size_t ClientCount() const { return controls_.size(); }
  const std::shared_ptr<ConnectionBudget>& budget() const { return budget_; }

  // A ready work connection of the proxy called `proxy_name` (for the routers).
  Awaitable<Result<net::ConnPtr>> OpenWorkConn(std::string proxy_name, WorkConnAddrs addrs);

  // For the sessions and proxies.
  const ServerConfig& cfg() const { return opts_.cfg; }
  const AuthRules& auth_rules() const { return rules_; }
  Clock& clock() { return *opts_.clock; }
  const ProxyRegistry& registry() const { return *opts_.registry; }
  Error ClaimProxyName(const std::string& name, const std::string& run_id);
  void ReleaseProxyName(const std::string& name, const std::string& run_id);
  void Emit(const std::string& line);

 private:
  Error ListenRouters();
  Awaitable<void> AcceptLoop(ContextPtr ctx);
  // The KCP port (server_kcp.cpp): bound in Listen, served from Start, closed by Stop.
  Error ListenKcp();
  void StartKcp();
  void StopKcp();
  Awaitable<void> KcpAcceptLoop(ContextPtr ctx);
  Awaitable<void> ServeConnection(net::ConnPtr conn);
  // QUIC (quic_serve.cpp): a client's QUIC connection is served like a yamux one.
  Error ListenQuic();
  Awaitable<void> QuicAcceptLoop(ContextPtr ctx);
  Awaitable<void> ServeQuicConnection(std::shared_ptr<net::quic::Connection> conn);
  // The streams of one multiplexed connection (yamux or QUIC), each served as a
  // connection of its own; ends when accept fails. close ends the whole connection
  // (when no client logs in over it in time).
  Awaitable<void> ServeStreams(std::string remote, std::function<Awaitable<Result<net::ConnPtr>>()> accept,
                               std::function<void()> close);
  // The user a yamux connection speaks for: that of the first login over it. Logins
  // of another user and work connections for another user's sessions are refused on it.
  using MuxUser = std::optional<std::string>;
  // What a stream knows of the multiplexed connection it came over.
  struct MuxStream {
    std::shared_ptr<MuxUser> user;
    std::weak_ptr<SessionLoginWatch> login_watch;
    std::shared_ptr<ConnectionBudget::Ticket> unidentified;  // held until its first message
  };
  // mux: none for a connection of its own.
  Awaitable<void> ServeLogical(net::ConnPtr conn, net::Conn* outer, std::optional<MuxStream> mux);
  // mux_user and watch are set for a login over a yamux connection.
  Awaitable<void> ServeLogin(net::ConnPtr conn, msg::Login login, std::shared_ptr<MuxUser> mux_user,
                             std::weak_ptr<SessionLoginWatch> watch);
  Awaitable<void> ServeWorkConn(net::ConnPtr conn, msg::NewWorkConn m, std::shared_ptr<MuxUser> mux_user);
  Awaitable<void> ServeVisitorConn(net::ConnPtr conn, msg::NewVisitorConn m, std::shared_ptr<MuxUser> mux_user);
  Error CheckVisitor(const msg::NewVisitorConn& m, const std::shared_ptr<MuxUser>& mux_user,
                     std::shared_ptr<Control>& owner, std::optional<ConnectionBudget::Ticket>& ticket);
  void Spawn(std::string name, net::ConnPtr conn, std::function<Awaitable<void>(net::ConnPtr)> body);

  ServerOptions opts_;
  AuthRules rules_;
  Executor ex_;
  ContextPtr ctx_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::optional<net::TcpListener> listener_;
  std::unique_ptr<net::quic::Listener> quic_listener_;  // with quicBindPort
  std::shared_ptr<net::kcp::Listener> kcp_listener_;
  TaskGroup tasks_;
  std::shared_ptr<ConnectionBudget> budget_;
  // The virtual-host routers that were configured, with their ready-line names.
  struct RoutedPort {
    std::string event_name;
    std::unique_ptr<vhost::Router> router;
    std::optional<net::TcpListener> listener;  // until Start hands it over
  };
  std::vector<RoutedPort> routers_;
  std::map<std::string, std::shared_ptr<Control>> controls_;  // by run ID
  std::map<std::string, std::string> proxy_owners_;           // proxy name -> run ID
  bool stopped_ = false;
};

}  // namespace brindlow::ryxs
