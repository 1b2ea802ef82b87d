/*
 * Runs the server from binding its ports to the end of its last session. Listen binds everything,
 * Start begins accepting, Stop closes the listeners and sessions, and Wait completes once the
 * tasks and routers have ended. An accepted connection passes its transport handshakes, is split
 * into streams if multiplexing is on, and is then handled according to its first message: a login,
 * a work connection or a visitor connection. Two maps tie these together: controls_ leads from a
 * run ID to its session, proxy_owners_ from a proxy name to the run ID that claimed it.
 */
#include "ryxs/server.h"

#include "net/kcp/listener.h"

#include <boost/asio/ssl/context.hpp>

#include "base/log.h"
#include "msg/io.h"
#include "net/layer/compress_conn.h"
#include "net/layer/crypto_conn.h"
#include "net/layer/join.h"
#include "net/quic/listener.h"
#include "net/tls_config.h"
#include "net/yamux/session.h"
#include "ryxs/capability.h"
#include "ryxs/control.h"
#include "ryxs/proxy/routed_proxy.h"
#include "ryxs/session_login_watch.h"
#include "ryxs/vhost/http_router.h"
#include "ryxs/vhost/https_router.h"
#include "ryxs/vhost/tcpmux_router.h"
#include "ryxs/transport_sniff.h"
#include "version/client_version.h"

namespace brindlow::ryxs {

namespace {

using namespace std::chrono_literals;

std::int64_t UnixSeconds(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The match is exact and case-sensitive, so a scope spelled differently in the configuration
// leaves its check off.
bool HasScope(const std::vector<std::string>& scopes, std::string_view s) {
  return std::find(scopes.begin(), scopes.end(), s) != scopes.end();
}

// Writes one message; the record lives in this frame until the write ends.
Awaitable<Error> Write(net::Conn& c, msg::Message m) {
  auto w = msg::WriteMsg(c, m);
  co_return co_await std::move(w);
}

}  // namespace

std::string ServerVersion() { return std::string(ClientVersion()); }

// Validates the configuration and loads the TLS files and capability key before it binds the first
// port, so a bad file fails with no port opened. The first error returns at once, and the
// half-built server is destroyed with whatever it had bound. Nothing is accepted until Start.
Result<std::unique_ptr<Server>> Server::Listen(const Executor& ex, const ContextPtr& parent, ServerOptions opts) {
  if (auto err = opts.cfg.Validate()) return err;
  auto s = std::make_unique<Server>(Private{}, ex, parent, std::move(opts));
  const auto& tls = s->opts_.cfg.Transport.TLS;
  auto tls_ctx = net::NewServerTLSConfig(tls.CertFile, tls.KeyFile, tls.TrustedCaFile);
  if (!tls_ctx) return Error::Wrap("transport.tls", tls_ctx.error());
  s->tls_ = std::move(tls_ctx).value();
  if (const auto& key_file = s->opts_.cfg.Auth.CapabilityKeyFile; !key_file.empty()) {
    auto key = LoadCapabilityKey(key_file);
    if (!key) return Error::Wrap("auth.capabilityKeyFile", key.error());
    s->rules_.capability_key = std::move(key).value();
  }
  auto l = net::TcpListener::Listen(ex, s->opts_.cfg.BindAddr, static_cast<std::uint16_t>(s->opts_.cfg.BindPort));
  if (!l) return Error::Wrap("bind " + s->opts_.cfg.BindAddr + ":" + std::to_string(s->opts_.cfg.BindPort), l.error());
  s->listener_.emplace(std::move(l).value());
  if (auto err = s->ListenKcp()) return err;
  if (auto err = s->ListenRouters()) return err;
  if (auto err = s->ListenQuic()) return err;
  return s;
}

// The budget reads opts_ and not the parameter, which has been moved from by then. The rules are
// filled once from the configuration; only the capability key is added later, by Listen.
Server::Server(Private, const Executor& ex, const ContextPtr& parent, ServerOptions opts)
    : opts_(std::move(opts)), ex_(ex), ctx_(WithCancel(parent)), tasks_(ex, ctx_),
      budget_(std::make_shared<ConnectionBudget>(opts_.cfg.MaxConnections)) {
  if (!opts_.registry) opts_.registry = ProxyRegistry::Default();
  rules_.token = opts_.cfg.Auth.Token;
  rules_.max_clock_skew = std::chrono::seconds(opts_.cfg.MaxClockSkew);
  rules_.check_ping = HasScope(opts_.cfg.Auth.AdditionalScopes, "HeartBeats");
  rules_.check_work_conn = HasScope(opts_.cfg.Auth.AdditionalScopes, "NewWorkConns");
}

Server::~Server() = default;

// For each configured router port this binds a listener, builds the router and registers a proxy
// factory under the type's name. The listeners are only kept here; Start hands them to their
// routers.
Error Server::ListenRouters() {
  const auto& c = opts_.cfg;
  Server* self = this;
  // One callback serves all the routers. It looks the proxy up by name at each call, so a router
  // needs no knowledge of sessions that come and go.
  vhost::OpenWorkConnFn open = [self](std::string name, vhost::Endpoint src, vhost::Endpoint dst) {
    return self->OpenWorkConn(std::move(name), WorkConnAddrs{src.host, src.port, dst.host, dst.port});
  };
  vhost::RouterOptions ropts;
  // Each router gets this limit for itself; its connections are not counted in budget_ here.
  ropts.max_connections = static_cast<std::size_t>(c.MaxConnections);
  ropts.head_timeout = c.LoginTimeoutDuration();
  struct Kind {
    const char* type;
    const char* setting;
    const char* event_name;
    std::optional<int> port;
  };
  for (const auto& k : {Kind{"http", "vhostHTTPPort", "vhost_http_port", c.VhostHTTPPort},
                        Kind{"https", "vhostHTTPSPort", "vhost_https_port", c.VhostHTTPSPort},
                        Kind{"tcpmux", "tcpmuxHTTPConnectPort", "tcpmux_http_connect_port", c.TCPMuxHTTPConnectPort}}) {
    // This asks whether a port is set, not whether it is non-zero.
    if (!k.port) continue;
    auto l = net::TcpListener::Listen(ex_, c.BindAddr, static_cast<std::uint16_t>(*k.port));
    if (!l) return Error::Wrap(std::string(k.setting) + " " + std::to_string(*k.port), l.error());
    RoutedPort rp;
    rp.event_name = k.event_name;
    const std::string type = k.type;
    if (type == "http") {
      rp.router = std::make_unique<vhost::HttpRouter>(ex_, ctx_, open, ropts);
    } else if (type == "https") {
      rp.router = std::make_unique<vhost::HttpsRouter>(ex_, ctx_, open, ropts);
    } else {
      rp.router = std::make_unique<vhost::TcpMuxRouter>(ex_, ctx_, open, ropts);
    }
    // The factory gets a plain pointer to the router. Moving rp into routers_ does not move the
    // router itself, so the pointer stays good as long as routers_ keeps it. The port has to be
    // read here, before the listener is moved away on the next line.
    opts_.registry->Register(type, RoutedProxyFactory(type, rp.router.get(), l->Port(), c.SubDomainHost));
    rp.listener.emplace(std::move(l).value());
    routers_.push_back(std::move(rp));
  }
  return {};
}

std::vector<std::pair<std::string, std::uint16_t>> Server::BoundPorts() const {
  std::vector<std::pair<std::string, std::uint16_t>> ports = {{"bind_port", BindPort()}};
  if (kcp_listener_) ports.emplace_back("kcp_bind_port", kcp_listener_->Port());
  for (const auto& r : routers_) {
    // Before Start the listener is still held here; afterwards only the router can tell the port.
    ports.emplace_back(r.event_name, r.listener ? r.listener->Port() : r.router->Port());
  }
  if (quic_listener_) ports.emplace_back("quic_bind_port", quic_listener_->Port());
  return ports;
}

// Call this once, after Listen: it gives the router listeners away, and a second call would find
// them gone. The ready event comes last, when the accept tasks are spawned and the routers have
// their listeners.
void Server::Start() {
  tasks_.Spawn("accept", [this](ContextPtr ctx) { return AcceptLoop(std::move(ctx)); });
  if (quic_listener_) tasks_.Spawn("quic accept", [this](ContextPtr ctx) { return QuicAcceptLoop(std::move(ctx)); });
  StartKcp();
  for (auto& r : routers_) {
    r.router->Serve(std::move(*r.listener));
    // A moved-from optional still counts as holding a value. The reset is what makes BoundPorts
    // ask the router and Stop leave the listener alone.
    r.listener.reset();
  }
  log::Infof("ryxs listening on %s", listener_->LocalAddr().address);
  Emit(ReadyEvent(BoundPorts()));
}

void Server::Stop() {
  if (stopped_) return;
  // Set before anything closes: AcceptLoop takes an accept error as the end when it sees this, and
  // ServeLogin closes a session that was still logging in.
  stopped_ = true;
  listener_->Close();
  if (quic_listener_) quic_listener_->Close();
  StopKcp();
  for (auto& r : routers_) {
    if (r.listener) r.listener->Close();
    r.router->Stop();
  }
  // Copy first: closing a session may end it and take it out of the map.
  auto controls = controls_;
  for (auto& [id, ctl] : controls) ctl->Close();
  ctx_->Cancel();
  tasks_.StopAll();
}

Awaitable<void> Server::Wait() {
  // A cancelled coroutine would otherwise throw at its next co_await, and Wait would return while
  // tasks still use the server.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await tasks_.Wait();
  for (auto& r : routers_) {
    auto wait = r.router->Wait();
    co_await std::move(wait);
  }
}

void Server::Emit(const std::string& line) {
  if (opts_.events) opts_.events(line);
}

// An existing claim is never overwritten, and a second claim fails even when it comes from the
// same run ID.
Error Server::ClaimProxyName(const std::string& name, const std::string& run_id) {
  auto [it, inserted] = proxy_owners_.emplace(name, run_id);
  if (!inserted) return Error::New("proxy [" + name + "] is already in use");
  return {};
}

// Only the run ID that holds the name can free it; an unknown name or another run ID changes
// nothing.
void Server::ReleaseProxyName(const std::string& name, const std::string& run_id) {
  auto it = proxy_owners_.find(name);
  if (it != proxy_owners_.end() && it->second == run_id) proxy_owners_.erase(it);
}

// Resolves in two steps: if proxy "web" was claimed by run ID "r1", proxy_owners_ gives "r1" and
// controls_ gives its session. The two errors tell a name nobody claimed from one whose session
// has gone.
Awaitable<Result<net::ConnPtr>> Server::OpenWorkConn(std::string proxy_name, WorkConnAddrs addrs) {
  auto owner = proxy_owners_.find(proxy_name);
  if (owner == proxy_owners_.end()) co_return Error::New("no proxy [" + proxy_name + "]");
  auto it = controls_.find(owner->second);
  if (it == controls_.end()) co_return Error::New("the client of proxy [" + proxy_name + "] is gone");
  auto ctl = it->second;  // kept alive while the connection is prepared
  auto open = ctl->OpenWorkConnFor(std::move(proxy_name), std::move(addrs));
  co_return co_await std::move(open);
}

// Takes a budget slot without waiting and closes the connection when none is left. Transport
// connections from AcceptLoop and streams from ServeStreams draw on the same budget: one
// multiplexed TCP connection with three streams being served holds four slots.
void Server::Spawn(std::string name, net::ConnPtr conn, std::function<Awaitable<void>(net::ConnPtr)> body) {
  auto ticket = budget_->TryTake();
  if (!ticket) {
    log::Warnf("connection from %s refused: %d connections at once is the limit", conn->RemoteAddr().address,
               opts_.cfg.MaxConnections);
    conn->Close();
    return;
  }
  // Shared pointers keep the closure copyable although the connection and ticket are moved into
  // it. The body takes the connection out of the holder, so the closure can be run only once.
  auto holder = std::make_shared<net::ConnPtr>(std::move(conn));
  auto held = std::make_shared<ConnectionBudget::Ticket>(std::move(*ticket));
  tasks_.Spawn(std::move(name), [holder, held, body = std::move(body)](ContextPtr) -> Awaitable<void> {
    auto served = body(std::move(*holder));
    co_await std::move(served);
  });
}

Awaitable<void> Server::AcceptLoop(ContextPtr ctx) {
  while (!ctx->Done()) {
    auto conn = co_await listener_->Accept();
    if (!conn) {
      // After Stop a failed accept is the expected end; any other failure is logged and retried
      // after the pause.
      if (ctx->Done() || stopped_) co_return;
      log::Warnf("accept error: %v", conn.error());
      auto pause = Sleep(ctx, 100ms);  // e.g. out of descriptors: do not spin
      co_await std::move(pause);
      continue;
    }
    Spawn("client connection", std::move(conn).value(),
          [this](net::ConnPtr c) { return ServeConnection(std::move(c)); });
  }
}

Awaitable<void> Server::ServeConnection(net::ConnPtr conn) {
  net::Conn* outer = conn.get();  // owned by the layers above until they go away
  const auto remote = outer->RemoteAddr().address;
  // The transport handshakes and the first message share the login time-out.
  outer->SetDeadline(std::chrono::steady_clock::now() + opts_.cfg.LoginTimeoutDuration());
  auto accept = AcceptTransport(std::move(conn), *tls_, opts_.cfg.Transport.TLS.Force);
  auto transport = co_await std::move(accept);
  if (!transport) {
    log::Debugf("connection from %s dropped: %v", remote, transport.error());
    co_return;
  }
  // Without multiplexing the connection is a single logical one. Passing outer lets ServeLogical
  // lift the transport deadline once the first message is in.
  if (!opts_.cfg.Transport.TCPMux) {
    auto serve = ServeLogical(std::move(transport->conn), outer, std::nullopt);
    co_await std::move(serve);
    co_return;
  }
  outer->SetDeadline({});  // each stream has its own time-out for its first message
  auto cfg = net::yamux::TunnelConfig(std::chrono::seconds(opts_.cfg.Transport.TCPMuxKeepaliveInterval), nullptr);
  auto session = net::yamux::Session::Server(std::move(transport->conn), cfg);
  // Both callbacks hold a plain pointer to the session, which is valid because this frame owns the
  // session and waits for ServeStreams to return.
  auto serve = ServeStreams(
      remote, [s = session.get()] { return s->AcceptStream(); }, [s = session.get()] { s->Close(); });
  co_await std::move(serve);
  session->Close();
  // Without this a cancelled task would throw at the co_await below and destroy the session before
  // its Wait has completed.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await session->Wait();
}

// Accepts streams until accept fails and serves each in its own task; yamux and QUIC connections
// both come through here. It returns without waiting for the streams already spawned.
Awaitable<void> Server::ServeStreams(std::string remote, std::function<Awaitable<Result<net::ConnPtr>>()> accept,
                                     std::function<void()> close) {
  // One value shared by all streams of this connection. The first accepted login fills it in, and
  // later logins, work connections and visitors are compared with it.
  auto mux_user = std::make_shared<MuxUser>();
  // Gone before the connection (the caller's): the streams hold it weakly.
  auto watch = std::make_shared<SessionLoginWatch>(ex_, opts_.cfg.SessionLoginTimeoutDuration(), [remote, close] {
    log::Debugf("multiplexed connection from %s closed: no client logged in over it in time", remote);
    close();
  });
  watch->Start();
  // Bounds the streams that still wait for their first message while no client is logged in. Once
  // the watch has a client, new streams need no ticket from here.
  auto unidentified = std::make_shared<ConnectionBudget>(kMaxStreamsBeforeLogin);
  for (;;) {
    auto stream = co_await accept();
    if (!stream) break;
    MuxStream mux{mux_user, watch, nullptr};
    if (!watch->HasClient()) {
      auto ticket = unidentified->TryTake();
      if (!ticket) {
        log::Debugf("stream from %s closed: %d of its connection wait for their first message before any login",
                    remote, kMaxStreamsBeforeLogin);
        // Only this stream is turned away; the connection and its other streams go on.
        stream.value()->Close();
        continue;
      }
      mux.unidentified = std::make_shared<ConnectionBudget::Ticket>(std::move(*ticket));
    }
    // Moved out when called, so that the ticket goes with the first message.
    Spawn("client stream", std::move(stream).value(), [this, mux = std::move(mux)](net::ConnPtr c) mutable {
      return ServeLogical(std::move(c), nullptr, std::move(mux));
    });
  }
}

// Reads one message within the login time-out and lets its type choose the handler. A connection
// without multiplexing passes on a null mux_user, which switches off the handlers' comparison with
// the connection's user.
Awaitable<void> Server::ServeLogical(net::ConnPtr conn, net::Conn* outer, std::optional<MuxStream> mux) {
  conn->SetReadDeadline(std::chrono::steady_clock::now() + opts_.cfg.LoginTimeoutDuration());
  auto first = co_await msg::ReadMsg(*conn);
  // Released before the result is checked, so a failed read gives its slot back as well.
  if (mux) mux->unidentified.reset();
  if (!first) {
    log::Debugf("connection from %s closed before its first message: %v", conn->RemoteAddr().address,
                first.error());
    co_return;
  }
  conn->SetReadDeadline({});
  // The deadline ServeConnection set on the transport has to go too, or it would cut off a session
  // that may last for days.
  if (outer != nullptr) outer->SetDeadline({});
  if (auto* login = std::get_if<msg::Login>(&first.value())) {
    auto serve = ServeLogin(std::move(conn), std::move(*login), mux ? std::move(mux->user) : nullptr,
                            mux ? std::move(mux->login_watch) : std::weak_ptr<SessionLoginWatch>());
    co_await std::move(serve);
  } else if (auto* work = std::get_if<msg::NewWorkConn>(&first.value())) {
    auto serve = ServeWorkConn(std::move(conn), std::move(*work), mux ? std::move(mux->user) : nullptr);
    co_await std::move(serve);
  } else if (auto* visit = std::get_if<msg::NewVisitorConn>(&first.value())) {
    auto serve = ServeVisitorConn(std::move(conn), std::move(*visit), mux ? std::move(mux->user) : nullptr);
    co_await std::move(serve);
  } else {
    log::Debugf("connection from %s opened with an unexpected message, closed", conn->RemoteAddr().address);
  }
}

// Settles the run ID, checks the login, answers it, and then runs the session until it ends. All
// refusals are decided before shared state changes, so a refused login neither replaces a session
// nor ties the connection to a user.
Awaitable<void> Server::ServeLogin(net::ConnPtr conn, msg::Login login, std::shared_ptr<MuxUser> mux_user,
                                   std::weak_ptr<SessionLoginWatch> watch) {
  const auto remote = conn->RemoteAddr().address;
  const auto held = controls_.find(login.RunID);
  std::optional<std::string_view> holder;
  // This views the user name inside the held session, so holder must not be read after that
  // session is replaced below.
  if (held != controls_.end()) holder = held->second->login().User;
  std::string run_id = ChooseRunID(login.RunID, login.User, holder);
  Error refusal = CheckLogin(login, rules_, UnixSeconds(opts_.clock->Now()));
  if (!refusal && mux_user && mux_user->has_value() && **mux_user != login.User) {
    refusal = Error::New("login refused: this connection already carries the session of another user");
  }
  // A returning client takes over an existing entry and so is exempt from the limit. With
  // MaxClients 2 and two sessions, a login that replaces one of them passes, while one with a new
  // run ID is refused.
  const bool reconnect = controls_.count(run_id) != 0;
  if (!refusal && !reconnect && controls_.size() >= static_cast<std::size_t>(opts_.cfg.MaxClients)) {
    refusal = Error::New("login refused: the server has reached its client limit");
  }
  if (refusal) {
    log::Warnf("login from %s refused: %v", remote, refusal);
    msg::LoginResp resp;
    resp.Version = ServerVersion();
    resp.Error = refusal.text();
    auto write = Write(*conn, msg::Message{resp});
    co_await std::move(write);
    // Let the answer leave before the connection goes.
    auto [ec] = co_await conn->async_shutdown(kUseTuple);
    (void)ec;
    co_return;
  }
  if (mux_user && !mux_user->has_value()) *mux_user = login.User;
  if (holder && run_id != login.RunID) {
    log::Infof("[%s] login from %s asked for the run id of another user's session: given a new one", run_id, remote);
  }
  if (reconnect) {
    // The client of this user lost its session and logged in again: the old one gives
    // way, its proxy names and ports freed at once for the new session to register.
    log::Infof("[%s] client logged in again from %s, replacing the old session", run_id, remote);
    controls_[run_id]->Close();
    // The old session's own ServeLogin still holds a reference, so the object lives until its Run
    // has returned.
    controls_.erase(run_id);
  }
  msg::LoginResp resp;
  resp.Version = ServerVersion();
  resp.RunID = run_id;
  // The answer goes out before the encryption layer is added, so the client reads it, and its run
  // ID, from the unencrypted stream.
  auto write = Write(*conn, msg::Message{resp});
  const Error err = co_await std::move(write);
  if (err) {
    log::Debugf("login answer to %s failed: %v", remote, err);
    co_return;
  }
  // The client encrypts its control stream with the token unless it says otherwise.
  if (login.ClientSpec.Type != "ssh-tunnel") {
    auto enc = net::EncryptStream(std::move(conn), opts_.cfg.Auth.Token);
    if (!enc) {
      log::Warnf("[%s] control encryption failed: %v", run_id, enc.error());
      co_return;
    }
    conn = std::move(enc).value();
  }
  log::Infof("[%s] client logged in from %s (version %s, %s/%s)", run_id, remote, login.Version, login.Os,
             login.Arch);
  auto ctl = std::make_shared<Control>(*this, std::move(conn), run_id, std::move(login), mux_user != nullptr);
  // From here on work connections and visitors can find the session by its run ID.
  controls_[run_id] = ctl;
  // The multiplexed connection stays while this client is logged in over it.
  std::optional<SessionLoginWatch::Client> logged_in;
  if (auto w = watch.lock()) logged_in.emplace(w->LoggedIn());
  // Stop closes only the sessions it finds in controls_. One that was still waiting for its login
  // answer to be written was not there yet, so it is closed here.
  if (stopped_) ctl->Close();
  auto run = ctl->Run(ctx_);
  co_await std::move(run);
  auto it = controls_.find(run_id);
  // A later login may have put its own session under the same run ID; comparing the pointers keeps
  // the old one from removing it.
  if (it != controls_.end() && it->second == ctl) controls_.erase(it);
}

// Checks a connection the client opened for proxy traffic and hands it to the session it names. On
// success nothing is written here: the connection simply passes to the Control.
Awaitable<void> Server::ServeWorkConn(net::ConnPtr conn, msg::NewWorkConn m, std::shared_ptr<MuxUser> mux_user) {
  // The key first: whether a run ID is in use is told only to those who hold the token.
  Error refusal = CheckWorkConnKey(m, rules_, UnixSeconds(opts_.clock->Now()));
  auto it = controls_.find(m.RunID);
  if (!refusal && it == controls_.end()) {
    refusal = Error::New("unknown run id");
  } else if (!refusal && mux_user && (!mux_user->has_value() || **mux_user != it->second->login().User)) {
    refusal = Error::New("work connection refused: the run id is not a session of this connection's user");
  }
  if (refusal) {
    log::Warnf("work connection from %s refused: %v", conn->RemoteAddr().address, refusal);
    msg::StartWorkConn answer;
    answer.Error = refusal.text();
    auto write = Write(*conn, msg::Message{answer});
    co_await std::move(write);
    co_return;
  }
  // The iterator is still valid because the accepted path has no co_await between the lookup and
  // this line.
  it->second->PutWorkConn(std::move(conn));
}

// Runs without suspending, so the references and iterators into the maps hold throughout. On
// success owner and ticket are both set; on a refusal owner may be set already, so the caller has
// to test the error first.
Error Server::CheckVisitor(const msg::NewVisitorConn& m, const std::shared_ptr<MuxUser>& mux_user,
                          std::shared_ptr<Control>& owner, std::optional<ConnectionBudget::Ticket>& ticket) {
  // Names longer than any proxy may have are not repeated in answers and logs.
  if (m.ProxyName.empty() || m.ProxyName.size() > 256) {
    return Error::New("visitor connection refused: invalid proxy name");
  }
  auto visitor = controls_.find(m.RunID);
  if (visitor == controls_.end()) return Error::New("visitor connection refused: unknown run id");
  const std::string& visitor_user = visitor->second->login().User;
  if (mux_user && (!mux_user->has_value() || **mux_user != visitor_user)) {
    return Error::New("visitor connection refused: the run id is not a session of this connection's user");
  }
  std::optional<Control::VisitTarget> target;
  if (auto o = proxy_owners_.find(m.ProxyName); o != proxy_owners_.end()) {
    if (auto c = controls_.find(o->second); c != controls_.end()) {
      owner = c->second;
      target = owner->FindSecretProxy(m.ProxyName);
    }
  }
  // An unclaimed name, an owner whose session is gone and an owner without such a secret proxy all
  // get this same answer.
  if (!target) return Error::New("visitor connection refused: no secret proxy [" + m.ProxyName + "]");
  if (auto err = CheckVisitorConn(m, target->info, visitor_user, UnixSeconds(opts_.clock->Now()),
                                  rules_.max_clock_skew)) {
    return err;
  }
  // Taken last, so a visitor refused by the checks above uses up no slot.
  ticket = target->visitors->TryTake();
  if (!ticket) {
    return Error::New("visitor connection refused: proxy [" + m.ProxyName + "] serves " +
                      std::to_string(Control::kMaxVisitorsPerProxy) + " visitor connections at most");
  }
  return {};
}

// Answers the visitor, gets a work connection from the proxy owner's session and joins the two.
// The ticket stays in this frame, so the visitor's slot is held until the join is over.
Awaitable<void> Server::ServeVisitorConn(net::ConnPtr conn, msg::NewVisitorConn m, std::shared_ptr<MuxUser> mux_user) {
  const auto remote = conn->RemoteAddr().address;
  std::shared_ptr<Control> owner;
  std::optional<ConnectionBudget::Ticket> ticket;
  const Error refusal = CheckVisitor(m, mux_user, owner, ticket);
  msg::NewVisitorConnResp resp;
  resp.ProxyName = refusal && m.ProxyName.size() > 256 ? std::string() : m.ProxyName;
  resp.Error = refusal ? refusal.text() : std::string();
  auto write = Write(*conn, msg::Message{resp});
  const Error written = co_await std::move(write);
  if (refusal) {
    log::Warnf("visitor connection from %s refused: %v", remote, refusal);
    auto [ec] = co_await conn->async_shutdown(kUseTuple);  // let the answer leave first
    (void)ec;
    co_return;
  }
  if (written) co_return;
  // Both sides are fixed now; the owner's session may end meanwhile, which ends this too.
  auto target = owner->FindSecretProxy(m.ProxyName);
  if (!target) co_return;
  WorkConnAddrs addrs;
  if (auto ep = net::SplitHostPort(remote)) std::tie(addrs.src_addr, addrs.src_port) = *ep;
  if (auto ep = net::SplitHostPort(conn->LocalAddr().address)) std::tie(addrs.dst_addr, addrs.dst_port) = *ep;
  auto open = owner->OpenWorkConn(target->layers, addrs);
  auto work = co_await std::move(open);
  // The session is not needed for the join; keeping the reference would hold the Control in memory
  // as long as the visitor stays.
  owner.reset();
  if (!work) {
    log::Warnf("[%s] no work connection for a visitor from %s: %v", m.ProxyName, remote, work.error());
    co_return;
  }
  net::ConnPtr stream = std::move(conn);
  // Encryption goes on first and compression around it, so outgoing data is compressed and then
  // encrypted. The visitor's end has to stack the layers in the same order.
  if (m.UseEncryption) {
    auto enc = net::EncryptStream(std::move(stream), target->info.secret_key);
    if (!enc) {
      log::Warnf("[%s] visitor encryption failed: %v", m.ProxyName, enc.error());
      co_return;
    }
    stream = std::move(enc).value();
  }
  std::function<void()> recycle;
  if (m.UseCompression) std::tie(stream, recycle) = net::CompressStream(std::move(stream));
  log::Debugf("[%s] join a visitor connection from %s", m.ProxyName, remote);
  auto join = net::JoinStreams(*stream, *work.value());
  auto joined = co_await std::move(join);
  // The stream is destroyed before recycle runs, since recycle came with the compression layer
  // that the stream was using. Without compression recycle is empty and is skipped.
  stream.reset();
  if (recycle) recycle();
  log::Debugf("[%s] visitor connection closed, %d bytes in, %d bytes out", m.ProxyName, joined.a_to_b, joined.b_to_a);
}

}  // namespace brindlow::ryxs
