/*
 * Serves one logged-in client from login to teardown. Run starts a dispatcher on the control
 * stream, whose handlers register proxies, close them and answer pings, and it stays until that
 * stream ends. Work connections arrive through PutWorkConn into a pool; when a proxy needs one,
 * OpenWorkConn takes it from there, announces the proxy on it and wraps it in the proxy's layers.
 * closed_ is shared by these paths: once Close sets it, new work connections are turned away and
 * the remaining proxies are shut.
 */
#include "ryxs/control.h"

#include "base/log.h"
#include "base/select.h"
#include "config/types/bandwidth.h"
#include "msg/dispatcher.h"
#include "msg/io.h"
#include "net/forwarding_conn.h"
#include "net/layer/compress_conn.h"
#include "net/layer/crypto_conn.h"
#include "net/layer/limit_conn.h"
#include "net/layer/token_bucket.h"
#include "ryxs/account_scope.h"
#include "ryxs/config.h"
#include "ryxs/events.h"
#include "ryxs/login_check.h"
#include "ryxs/server.h"

namespace brindlow::ryxs {

namespace {

using namespace std::chrono_literals;

// Most proxies one client may register.
constexpr std::size_t kMaxProxiesPerClient = 1000;
// Longest proxy name accepted (it appears in logs and events).
constexpr std::size_t kMaxProxyNameLength = 256;
// Pooled connections that turn out dead are skipped; this many are tried per user.
constexpr int kWorkConnAttempts = 3;

// Hands the pooled Snappy codecs back once the compressed stream is gone.
class RecyclingConn final : public net::ForwardingConn {
 public:
  RecyclingConn(net::ConnPtr inner, std::function<void()> recycle)
      : ForwardingConn(std::move(inner)), recycle_(std::move(recycle)) {}
  ~RecyclingConn() override {
    // Closing comes first, so the stream is shut before its codecs are given back.
    inner_->Close();
    if (recycle_) recycle_();
  }

 private:
  std::function<void()> recycle_;
};

}  // namespace

// A proxy holds its session weakly: the session owns the proxy, not the reverse.
Awaitable<Result<net::ConnPtr>> Control::OpenVia(std::weak_ptr<Control> weak,
                                                 std::shared_ptr<const ProxyLayers> proxy, WorkConnAddrs addrs) {
  // The locked pointer lives in the coroutine's frame, so the session cannot be destroyed while
  // the connection is being opened. A proxy that outlives its session gets an error instead.
  auto self = weak.lock();
  if (!self) co_return Error::New("the client session has ended");
  auto open = self->OpenWorkConn(std::move(proxy), std::move(addrs));
  co_return co_await std::move(open);
}

namespace {

std::int64_t UnixSeconds(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The pool has room for at least one connection even when maxPoolCount is 0, because a connection
// requested for a waiting user also arrives through it. last_ping_ starts at the present time,
// which gives a client that has not pinged yet a full timeout.
Control::Control(Server& server, net::ConnPtr conn, std::string run_id, msg::Login login, bool over_mux)
    : server_(server), conn_(std::move(conn)), run_id_(std::move(run_id)), login_(std::move(login)),
      over_mux_(over_mux), ex_(conn_->get_executor()),
      pool_(static_cast<std::size_t>(std::max(1, server.cfg().Transport.MaxPoolCount))),
      last_ping_(server.clock().Now()) {}

Control::~Control() = default;

// May be called more than once; only the first call acts. The names are copied first because
// CloseProxy erases from proxies_, which would invalidate a loop running over the map. ctx_ is
// empty until Run has begun, hence the test.
void Control::Close() {
  if (closed_) return;
  closed_ = true;
  conn_->Close();
  std::vector<std::string> names;
  for (const auto& [name, e] : proxies_) names.push_back(name);
  for (const auto& name : names) CloseProxy(name);
  if (ctx_) ctx_->Cancel();
}

// The order of setup matters: the task group needs ctx_, and the handlers are registered before
// the dispatcher runs so that no early message finds its handler missing. The handlers hold a bare
// this, so the Control has to stay alive until Run returns.
Awaitable<void> Control::Run(ContextPtr parent) {
  ctx_ = WithCancel(parent);
  tasks_.emplace(ex_, ctx_);
  dispatcher_ = msg::NewDispatcher(*conn_, ctx_);
  dispatcher_->RegisterHandler<msg::NewProxy>([this](msg::Message m) { return OnNewProxy(std::move(m)); });
  dispatcher_->RegisterHandler<msg::CloseProxy>([this](msg::Message m) { return OnCloseProxy(std::move(m)); });
  dispatcher_->RegisterHandler<msg::Ping>([this](msg::Message m) { return OnPing(std::move(m)); });
  dispatcher_->Run();

  // The queue is empty now and holds more than the largest pool: none is lost.
  const int pool = std::clamp(login_.PoolCount, 0, server_.cfg().Transport.MaxPoolCount);
  // With maxPoolCount 5, a login asking for 8 leads to 5 requests and one asking for -1 leads to
  // none.
  for (int i = 0; i < pool; ++i) dispatcher_->SendChannel().TrySend(msg::Message{msg::ReqWorkConn{}});
  if (server_.cfg().Transport.HeartbeatTimeout > 0) {
    tasks_->Spawn("heartbeat check", [this](ContextPtr ctx) { return HeartbeatCheck(std::move(ctx)); });
  }

  // A session that is already closed goes straight to teardown.
  if (!closed_) {
    auto done = dispatcher_->Done().Wait();
    const bool ended = co_await std::move(done);
    (void)ended;  // either the stream ended or the session was stopped: tear down alike
  }

  // Teardown runs to its end even when the session was cancelled.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A read error after a deliberate Close is expected and is not logged.
  if (auto err = dispatcher_->ReadError(); err && !closed_) {
    log::Debugf("[%s] control stream ended: %v", run_id_, err);
  }
  // Close sets closed_ before the pool is drained, so PutWorkConn cannot add a connection behind
  // the drain. Closing the pool also wakes users still waiting in TakeWorkConn, who get an error.
  Close();
  pool_.Close();
  while (auto c = pool_.TryReceive()) (*c)->Close();
  tasks_->StopAll();
  // The group includes the wind-down tasks, so this lasts until the closed proxies' own tasks have
  // ended. Returning earlier could free the session under a task or handler that still uses it.
  co_await tasks_->Wait();
  co_await dispatcher_->Wait();
  log::Infof("[%s] client session closed", run_id_);
}

Awaitable<void> Control::RequestWorkConn() {
  // Waits while the queue is full (a burst of users): a request dropped here would
  // leave a user waiting for a connection nobody asked for. Fails only once the
  // session has ended.
  auto send = dispatcher_->Send(msg::Message{msg::ReqWorkConn{}});
  // The outcome is not passed on: if the session has ended, the caller learns it from the closed
  // pool or its cancelled wait.
  co_await std::move(send);
}

void Control::PutWorkConn(net::ConnPtr conn) {
  // closed_ is tested first so that nothing enters the pool after teardown. A full pool turns the
  // connection away as well, for instance when a client sends more than it was asked for.
  if (closed_ || !pool_.TrySend(std::move(conn))) {
    log::Debugf("[%s] work connection not needed, closed", run_id_);
  }
}

Awaitable<Result<net::ConnPtr>> Control::TakeWorkConn() {
  // Taking a pooled connection costs one new request, so the pool is topped up one for one. With
  // the pool empty, the single request further down serves this user and leaves nothing to refill.
  if (auto c = pool_.TryReceive()) {
    auto refill = RequestWorkConn();  // keep the pool at its size
    co_await std::move(refill);
    co_return std::move(*c);
  }
  if (closed_) co_return Error::New("the client session has ended");
  auto request = RequestWorkConn();
  co_await std::move(request);
  // Derived from ctx_, so the end of the session cuts the wait short too. The clock starts once
  // the request is queued; time spent waiting for room in the queue does not count.
  auto wait = Context::WithTimeout(ctx_, std::chrono::seconds(server_.cfg().UserConnTimeout), ex_);
  auto picked = co_await Select(pool_.ReceiveCase(), wait->DoneCase());
  if (picked.index() == 0) {
    auto r = std::move(std::get<0>(picked));
    // No value here means the pool was closed by Run's teardown.
    if (!r) co_return Error::Wrap("the client session has ended", r.error());
    co_return std::move(r).value();
  }
  co_return Error::New("timed out waiting for a work connection from the client");
}

Awaitable<Result<net::ConnPtr>> Control::OpenWorkConn(std::shared_ptr<const ProxyLayers> proxy,
                                                      WorkConnAddrs addrs) {
  Error last;
  for (int attempt = 0; attempt < kWorkConnAttempts; ++attempt) {
    auto taken = co_await TakeWorkConn();
    // Only a failed write is retried. With userConnTimeout 10 and three attempts, a user facing
    // dead connections may wait about 30 seconds in all, besides any time spent on queueing and
    // writing.
    if (!taken) co_return taken.error();
    net::ConnPtr conn = std::move(taken).value();
    msg::StartWorkConn start;
    start.ProxyName = proxy->name;
    start.SrcAddr = addrs.src_addr;
    start.SrcPort = addrs.src_port;
    start.DstAddr = addrs.dst_addr;
    start.DstPort = addrs.dst_port;
    const msg::Message m{start};
    // Sent on the bare connection, before any layer is added: the client learns from this message
    // which proxy, and so which layers, the connection is for.
    auto write = msg::WriteMsg(*conn, m);
    if (auto err = co_await std::move(write)) {
      // A pooled connection the client has dropped meanwhile: try the next one.
      last = err;
      conn->Close();
      continue;
    }
    // The order fixes what goes over the wire: data written by the proxy is compressed, then
    // encrypted, then counted by the limiter, so the limit applies to the bytes actually sent.
    // Compressing after encryption would gain nothing, and the client's end has to match this
    // order.
    if (proxy->limiter) conn = limit::NewLimitConn(std::move(conn), proxy->limiter);
    if (proxy->encrypt) {
      auto enc = net::EncryptStream(std::move(conn), server_.cfg().Auth.Token);
      if (!enc) co_return enc.error();
      conn = std::move(enc).value();
    }
    if (proxy->compress) {
      auto [compressed, recycle] = net::CompressStream(std::move(conn));
      conn = std::make_unique<RecyclingConn>(std::move(compressed), std::move(recycle));
    }
    co_return conn;
  }
  co_return Error::Wrap("no usable work connection", last);
}

Awaitable<Result<net::ConnPtr>> Control::OpenWorkConnFor(std::string proxy_name, WorkConnAddrs addrs) {
  auto it = proxies_.find(proxy_name);
  if (it == proxies_.end()) co_return Error::New("no proxy [" + proxy_name + "]");
  // The layers are handed over as a shared pointer, so they stay valid if the proxy is closed
  // while the connection is being opened; the iterator is not used after the wait.
  auto open = OpenWorkConn(it->second.layers, std::move(addrs));
  co_return co_await std::move(open);
}

std::optional<Control::VisitTarget> Control::FindSecretProxy(const std::string& name) const {
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return std::nullopt;
  const auto& m = it->second.msg;
  // A proxy of another type gives the same answer as an unknown name. Nothing is decided here
  // about who may visit: the key, the allowed users and the owner are returned for the caller to
  // check.
  if (m.ProxyType != "stcp" && m.ProxyType != "sudp") return std::nullopt;
  VisitTarget t;
  t.info.type = m.ProxyType;
  t.info.secret_key = m.Sk;
  t.info.allow_users = m.AllowUsers;
  t.info.owner_user = login_.User;
  t.layers = it->second.layers;
  t.visitors = it->second.visitors;
  return t;
}

Awaitable<void> Control::OnNewProxy(msg::Message m) {
  // req points into m, which the coroutine holds by value, so it stays valid across the wait
  // below. A refusal is sent as a reply and leaves the session running.
  const auto& req = std::get<msg::NewProxy>(m);
  msg::NewProxyResp resp;
  resp.ProxyName = req.ProxyName;
  std::string remote_addr;
  if (auto err = RegisterProxy(req, remote_addr)) {
    resp.Error = err.text();
    log::Warnf("[%s] proxy [%s] refused: %v", run_id_, req.ProxyName, err);
  } else {
    resp.RemoteAddr = remote_addr;
    log::Infof("[%s] proxy [%s] (%s) started at %s", run_id_, req.ProxyName, req.ProxyType, remote_addr);
  }
  auto send = dispatcher_->Send(msg::Message{resp});
  co_await std::move(send);
}

// Checks that need no clean-up come first, then the name is claimed, the proxy made and started,
// and the entry stored last. remote_addr is set only on success.
Error Control::RegisterProxy(const msg::NewProxy& m, std::string& remote_addr) {
  if (m.ProxyName.empty() || m.ProxyName.size() > kMaxProxyNameLength) return Error::New("invalid proxy name");
  // A capability proved the login's user: its proxies are that user's alone.
  const bool account_bound = !server_.auth_rules().capability_key.empty();
  if (account_bound) {
    if (auto err = CheckAccountProxyName(login_.User, m.ProxyName)) return err;
  }
  if (proxies_.size() >= kMaxProxiesPerClient) return Error::New("too many proxies for one client");
  auto factory = server_.registry().Find(m.ProxyType);
  if (!factory) return factory.error();
  auto layers = std::make_shared<ProxyLayers>();
  layers->name = m.ProxyName;
  layers->encrypt = m.UseEncryption;
  layers->compress = m.UseCompression;
  if (m.BandwidthLimitMode == "server") {
    // The client asked this side to enforce its limit (it applies none itself).
    config::types::BandwidthQuantity rate;
    if (auto err = rate.UnmarshalString(m.BandwidthLimit)) return Error::Wrap("bandwidth limit", err);
    // A rate of zero leaves the limiter unset, which means no limit.
    if (const auto bytes = static_cast<std::size_t>(rate.Bytes()); bytes > 0) {
      layers->limiter = std::make_shared<limit::TokenBucket>(bytes, bytes, server_.clock());
    }
  } else if (!m.BandwidthLimitMode.empty() && m.BandwidthLimitMode != "client") {
    return Error::New("unknown bandwidth limit mode " + m.BandwidthLimitMode);
  }
  // From here on, each failing path has to release the name again, or it would stay claimed by a
  // proxy that does not exist.
  if (auto err = server_.ClaimProxyName(m.ProxyName, run_id_)) return err;
  ProxyEnv env;
  env.ex = ex_;
  env.ctx = ctx_;
  env.cfg = &server_.cfg();
  env.budget = server_.budget();
  // Set only when a capability proved the user; otherwise the account keeps its default value.
  if (account_bound) env.account = login_.User;
  std::weak_ptr<Control> weak = weak_from_this();
  std::shared_ptr<const ProxyLayers> shared_layers = layers;
  env.open_work_conn = [weak, shared_layers](WorkConnAddrs addrs) {
    return OpenVia(weak, shared_layers, std::move(addrs));
  };
  auto made = (*factory)(std::move(env), m);
  if (!made) {
    server_.ReleaseProxyName(m.ProxyName, run_id_);
    return made.error();
  }
  std::shared_ptr<Proxy> proxy = std::move(made).value();
  auto started = proxy->Start();
  if (!started) {
    // A failed Start may have left tasks behind, so the proxy is closed and wound down like a
    // running one rather than simply dropped.
    proxy->Close();
    WindDown(std::move(proxy));
    server_.ReleaseProxyName(m.ProxyName, run_id_);
    return started.error();
  }
  remote_addr = *started;
  // Stored only after a successful start, so lookups by name find no half-started proxy. The
  // visitor budget belongs to the entry and is shared by those who visit this proxy.
  proxies_[m.ProxyName] =
      ProxyEntry{m, shared_layers, proxy, std::make_shared<ConnectionBudget>(kMaxVisitorsPerProxy)};
  server_.Emit(ProxyStartedEvent(m.ProxyName, m.ProxyType, proxy->RemotePort(), remote_addr));
  return {};
}

void Control::CloseProxy(const std::string& name) {
  auto it = proxies_.find(name);
  // Only this session's own proxies are searched, so a client naming someone else's proxy changes
  // nothing.
  if (it == proxies_.end()) return;
  auto entry = std::move(it->second);
  // name must not refer to the map's own key, since it is used again after this erase; Close
  // passes copies for that reason.
  proxies_.erase(it);
  entry.proxy->Close();
  server_.ReleaseProxyName(name, run_id_);
  server_.Emit(ProxyClosedEvent(name, entry.msg.ProxyType));
  log::Infof("[%s] proxy [%s] closed", run_id_, name);
  // The proxy's connections end on their own; the session waits for them.
  WindDown(std::move(entry.proxy));
}

void Control::WindDown(std::shared_ptr<Proxy> proxy) {
  // The proxy's tasks must have ended before it goes away, also when the session
  // stops this waiter: it waits on regardless.
  tasks_->Spawn("proxy wind-down", [proxy = std::move(proxy)](ContextPtr) -> Awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await proxy->Wait();
  });
}

Awaitable<void> Control::OnCloseProxy(msg::Message m) {
  CloseProxy(std::get<msg::CloseProxy>(m).ProxyName);
  co_return;
}

Awaitable<void> Control::OnPing(msg::Message m) {
  const auto& ping = std::get<msg::Ping>(m);
  msg::Pong pong;
  const auto now = server_.clock().Now();
  // A refused ping does not refresh last_ping_, so a client that sends nothing but bad ones still
  // runs into the timeout once it is being watched.
  if (auto err = CheckPingKey(ping, server_.auth_rules(), UnixSeconds(now))) {
    pong.Error = err.text();
    log::Warnf("[%s] ping refused: %v", run_id_, err);
  } else {
    pinged_ = true;
    last_ping_ = now;
  }
  auto send = dispatcher_->Send(msg::Message{pong});
  co_await std::move(send);
}

Awaitable<void> Control::HeartbeatCheck(ContextPtr ctx) {
  const auto timeout = std::chrono::seconds(server_.cfg().Transport.HeartbeatTimeout);
  auto& clock = server_.clock();
  while (!ctx->Done()) {
    auto sleep = clock.SleepUntil(clock.Now() + 1s);
    const bool slept = co_await std::move(sleep);
    if (!slept) co_return;
    // Over yamux, a client that never pings is watched by the session's keep-alive.
    if (over_mux_ && !pinged_) continue;
    // Looked at about once a second, so with a timeout of 90 the stream is closed roughly 90 to 91
    // seconds after the last accepted ping.
    if (clock.Now() - last_ping_ > timeout) {
      log::Warnf("[%s] heartbeat timeout", run_id_);
      // Only the stream is closed: that ends the dispatcher and lets Run do the teardown, which in
      // turn waits for this task.
      conn_->Close();
      co_return;
    }
  }
}

}  // namespace brindlow::ryxs
