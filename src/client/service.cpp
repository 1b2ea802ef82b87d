/*
 * Drives a client from creation to shutdown. Run logs in with back-off, then a background task
 * waits for the live control to end and logs in again until the context is cancelled; after that
 * the control, the replaced controls, the admin server and the virtual network are closed in that
 * order. ctl_mu_ guards the live control and the context, cfg_mu_ the configuration that the next
 * login reads. Where both are held, ctl_mu_ is taken first, and neither is held across a co_await.
 */
#include "client/service.h"

#include <sys/utsname.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "msg/io.h"
#include "client/vnet/tun_device.h"
#include "net/dns.h"
#include "version/client_version.h"

namespace brindlow::client {

namespace {

// Go's names for the running system, as the server expects them.
std::string GoArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  // Other processors get the kernel's own machine name, not mapped to Go's. The zeroed struct
  // yields an empty string if uname fails.
  utsname u{};
  uname(&u);
  return u.machine;
#endif
}

}  // namespace

// Builds a service that is ready for Run. The options are checked and completed before the object
// exists, because the constructor dereferences Common without a test.
Result<std::shared_ptr<Service>> Service::NewService(ServiceOptions opts) {
  if (!opts.Common) return Error::New("client configuration is required");
  if (Error err = opts.Common->Complete()) return err;
  if (!opts.connectorCreator) {
    opts.connectorCreator = [](const ContextPtr& ctx, const config::v1::ClientCommonConfig& cfg) {
      return std::shared_ptr<Connector>(NewConnector(ctx, cfg));
    };
  }
  auto svc = std::make_shared<Service>(Private{}, std::move(opts));
  if (const auto& web = svc->opts_.Common->WebServer; web.Port > 0) {
    // The listener opens now: a busy port fails the creation with its error.
    std::weak_ptr<Service> weak = svc;
    // The hooks hold the service weakly: the service owns the server, so a strong pointer kept by
    // the server would make a cycle and neither would be freed.
    admin::RouterHooks hooks;
    hooks.proxy_statuses = [weak]() -> std::optional<std::vector<proxy::WorkingStatus>> {
      auto self = weak.lock();
      return self ? self->GetAllProxyStatus() : std::nullopt;
    };
    hooks.stop = [weak, ex = svc->opts_.Ex] {
      // Not waited for: the answer goes out while the service winds down.
      asio::post(ex, [weak] {
        // The 100 ms is stored as the pause that stop() later hands to the control's graceful
        // close.
        if (auto self = weak.lock()) self->GracefulClose(std::chrono::milliseconds(100));
      });
    };
    hooks.server_addr = svc->opts_.Common->ServerAddr;
    auto server = admin::Server::NewServer(web, svc->opts_.Ex, std::move(hooks));
    if (!server.ok()) return server.error();
    svc->web_server_ = std::move(server).value();
  }
  if (const auto& addr = svc->opts_.Common->VirtualNet.Address; !addr.empty()) {
    auto opener = svc->opts_.VnetDeviceOpener ? svc->opts_.VnetDeviceOpener : vnet::DeviceOpener(vnet::OpenPlatformDevice);
    svc->vnet_controller_ = vnet::Controller::NewController(svc->opts_.Ex, addr, std::move(opener));
  }
  // A setter supplied in the options wins, and only without one is Runtime required.
  if (!svc->auth_setter_) {
    if (svc->opts_.Runtime == nullptr) return Error::New("network runtime is required");
    auto setter = auth::NewAuthSetter(svc->opts_.Common->Auth, *svc->opts_.Runtime, *svc->opts_.clock);
    if (!setter.ok()) return setter.error();
    svc->auth_setter_ = std::move(setter).value();
  }
  return svc;
}

// The initial context has no parent and exists so that GracefulClose and IsReconnecting work
// before Run, which replaces it. The other initialisers read opts_, so opts_ must stay declared
// ahead of them.
Service::Service(Private, ServiceOptions opts)
    : opts_(std::move(opts)),
      auth_setter_(opts_.AuthSetter),
      ctx_(WithCancel(Background())),
      runtime_capability_(opts_.Common->RuntimeCapability),
      proxy_cfgs_(opts_.ProxyCfgs),
      visitor_cfgs_(opts_.VisitorCfgs),
      retiring_(opts_.Ex, Background()) {}

// The new value is used from the next login on; a session already running is not told. An empty
// value is refused and the previous one kept.
Error Service::UpdateRuntimeCapability(const std::string& capability) {
  if (capability.empty()) return Error::New("runtime capability is required");
  std::lock_guard lock(cfg_mu_);
  runtime_capability_ = capability;
  return {};
}

// Stores the lists before looking up the control, and that order matters during a reconnect.
// loginOnce rereads the lists under ctl_mu_ while it publishes a control, so an update is either
// seen by that reread or finds the new control here.
Error Service::UpdateAllConfigurer(const ProxyList& proxies, const VisitorList& visitors) {
  {
    std::lock_guard lock(cfg_mu_);
    proxy_cfgs_ = proxies;
    visitor_cfgs_ = visitors;
  }
  std::shared_ptr<Control> ctl;
  {
    std::shared_lock lock(ctl_mu_);
    ctl = ctl_;
  }
  if (ctl) (void)ctl->UpdateAllConfigurer(proxies, visitors);
  return {};
}

// The pause and the flag are set before the cancel, because the cancel wakes Run, whose stop()
// reads the pause. Cancelling after the lock is released lets woken code take ctl_mu_.
void Service::GracefulClose(Duration d) {
  ContextPtr ctx;
  {
    std::unique_lock lock(ctl_mu_);
    graceful_ = d;
    // Before Run, the flag makes Run end at once; afterwards the context carries it.
    stop_requested_ = true;
    ctx = ctx_;
  }
  ctx->Cancel();
}

// Also true before the first login, when no control exists yet; false once the service context has
// ended.
bool Service::IsReconnecting() {
  std::shared_lock lock(ctl_mu_);
  if (ctx_->Done()) return false;
  return !ctl_ || ctl_->Done().IsSet();
}

std::optional<proxy::WorkingStatus> Service::getProxyStatus(const std::string& name) {
  // The copied pointer keeps the control alive for the query even if a reconnect replaces it
  // meanwhile, and the lock need not be held during the call.
  std::shared_ptr<Control> ctl;
  {
    std::shared_lock lock(ctl_mu_);
    ctl = ctl_;
  }
  if (!ctl) return std::nullopt;
  return ctl->ProxyManager().GetProxyStatus(name);
}

std::optional<std::vector<proxy::WorkingStatus>> Service::GetAllProxyStatus() {
  std::shared_ptr<Control> ctl;
  {
    std::shared_lock lock(ctl_mu_);
    ctl = ctl_;
  }
  if (!ctl) return std::nullopt;
  return ctl->ProxyManager().GetAllProxyStatus();
}

std::shared_ptr<admin::Server> Service::webServer() {
  std::shared_lock lock(ctl_mu_);
  return web_server_;
}

std::string Service::RunID() {
  std::lock_guard lock(run_id_mu_);
  return run_id_;
}

// Performs one login exchange. The connection that carried it is not closed on success: it is
// returned with its connector and becomes the control connection of the new session.
Awaitable<Result<Service::LoginResult>> Service::login() {
  ContextPtr ctx;
  {
    std::shared_lock lock(ctl_mu_);
    ctx = ctx_;
  }
  const auto& cfg = *opts_.Common;
  auto connector = opts_.connectorCreator(ctx, cfg);
  auto open = connector->Open();
  if (Error err = co_await std::move(open)) co_return err;
  auto connect = connector->Connect();
  auto conn_r = co_await std::move(connect);
  // No connection exists yet, so only the connector has to be closed.
  if (!conn_r.ok()) {
    (void)connector->Close();
    co_return conn_r.error();
  }
  net::ConnPtr conn = std::move(conn_r).value();
  // Failures from here on return through this helper, which closes the connection before the
  // connector it came from.
  auto fail = [&](Error err) -> Error {
    conn->Close();
    (void)connector->Close();
    return err;
  };

  msg::Login login;
  login.Version = std::string(brindlow::ClientVersion());
  login.Os = "linux";
  login.Arch = GoArch();
  login.User = cfg.User;
  login.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(opts_.clock->Now().time_since_epoch()).count();
  // Empty on the first login; after a lost session it repeats the ID from the last accepted login.
  login.RunID = RunID();
  login.Metas = cfg.Metadatas;
  {
    std::lock_guard lock(cfg_mu_);
    login.Credential = runtime_capability_;
  }
  if (opts_.ClientSpec) login.ClientSpec = *opts_.ClientSpec;
  login.PoolCount = cfg.Transport.PoolCount;
  // The setter runs after the other fields are filled in, so it can work from the timestamp and
  // run ID that will be sent.
  auto set = auth_setter_->SetLogin(login);
  if (Error err = co_await std::move(set)) co_return fail(err);

  const msg::Message out{std::move(login)};
  auto write = msg::WriteMsg(*conn, out);
  if (Error err = co_await std::move(write)) co_return fail(err);

  // A silent server fails the attempt after 10 seconds. The deadline is removed after the answer,
  // since the session goes on reading this connection and would otherwise be cut off by it.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  msg::LoginResp resp;
  auto read = msg::ReadMsgInto(*conn, resp);
  if (Error err = co_await std::move(read)) co_return fail(err);
  conn->SetReadDeadline(net::Deadline{});

  auto xl = xlog::FromContextSafe(ctx);
  if (!resp.Error.empty()) {
    xl->Errorf("%s", resp.Error);
    co_return fail(Error::New(resp.Error));
  }
  {
    std::lock_guard lock(run_id_mu_);
    run_id_ = resp.RunID;
  }
  xl->AddPrefix("runID", resp.RunID, 1);
  xl->Infof("已登录服务端，运行编号 [%s]", resp.RunID);
  co_return LoginResult{std::move(conn), std::move(connector)};
}

// Logs in, builds a control, starts it and only then publishes it in ctl_. A false result leaves
// the previous control in place and lets the caller's back-off decide on another attempt.
Awaitable<bool> Service::loginOnce(bool give_up) {
  ContextPtr ctx;
  {
    std::shared_lock lock(ctl_mu_);
    ctx = ctx_;
  }
  if (ctx->Done()) co_return false;
  auto xl = xlog::FromContextSafe(ctx);
  xl->Infof("正在连接服务端…");
  auto attempt = login();
  auto r = co_await std::move(attempt);
  if (!r.ok()) {
    xl->Warnf("连接服务端失败：%v，稍后自动重试", r.error());
    // Cancelling the service context ends the back-off loop, and the kind attached to the cause
    // lets Run tell giving up from an ordinary stop.
    if (give_up) ctx->Cancel(Error::WithCause(r.error().text(), r.error(), &kLoginGaveUp));
    co_return false;
  }
  ProxyList proxies;
  VisitorList visitors;
  {
    std::lock_guard lock(cfg_mu_);
    proxies = proxy_cfgs_;
    visitors = visitor_cfgs_;
  }
  // Without a ClientSpec the connection counts as encrypted; only the type "ssh-tunnel" turns that
  // off.
  const bool encrypted = !(opts_.ClientSpec && opts_.ClientSpec->Type == "ssh-tunnel");
  SessionContext sc;
  sc.Common = opts_.Common;
  sc.RunID = RunID();
  sc.Conn = std::move(r.value().conn);
  sc.ConnEncrypted = encrypted;
  sc.AuthSetter = auth_setter_;
  sc.Connector = r.value().connector;
  sc.VnetController = vnet_controller_;
  // A second reference is kept because sc is moved into NewControl, and the connector must still
  // be closed if that fails.
  auto connector = sc.Connector;
  auto ctl_r = Control::NewControl(ctx, std::move(sc), opts_.Ex, *opts_.clock);
  if (!ctl_r.ok()) {
    (void)connector->Close();
    xl->Errorf("new control error: %v", ctl_r.error());
    co_return false;
  }
  auto ctl = std::move(ctl_r).value();
  // Both callbacks are installed before Run so that the first work connection already meets them.
  if (opts_.HandleWorkConnCb) ctl->SetInWorkConnCallback(opts_.HandleWorkConnCb);
  if (opts_.OnWorkConn) ctl->SetWorkConnCallback(opts_.OnWorkConn);
  ctl->Run(proxies, visitors);

  std::shared_ptr<Control> old;
  {
    // The lists given to Run may be outdated by now, so they are read again in the same critical
    // section that publishes the control. An error here is only logged and the session stays up.
    std::unique_lock lock(ctl_mu_);
    old = std::exchange(ctl_, ctl);
    ProxyList latest;
    VisitorList latest_visitors;
    {
      std::lock_guard cfg_lock(cfg_mu_);
      latest = proxy_cfgs_;
      latest_visitors = visitor_cfgs_;
    }
    if (Error err = ctl->UpdateAllConfigurer(latest, latest_visitors)) xl->Errorf("刷新控制连接的最新隧道配置失败：%v", err);
  }
  if (old) {
    // Closed without a pause in its own task, so the new session does not wait for the old one;
    // stop() collects these tasks through retiring_.
    retiring_.Spawn("replaced control", [old](ContextPtr) -> Awaitable<void> {
      auto close = old->GracefulClose(Duration{});
      co_await std::move(close);
      auto wait = old->Wait();
      co_await std::move(wait);
    });
  }
  co_return true;
}

Awaitable<void> Service::loopLoginUntilSuccess(Duration max_backoff, bool give_up) {
  ContextPtr ctx;
  {
    std::shared_lock lock(ctl_mu_);
    ctx = ctx_;
  }
  // Before jitter, a cap of 10 seconds gives waits of 1, 2, 4, 8 and then 10 seconds; a cap of 20
  // goes on to 16 and 20.
  BackoffOptions o;
  o.duration = std::chrono::seconds(1);
  o.factor = 2;
  o.jitter = 0.1;
  o.max = max_backoff;
  BackoffManager backoff(o, *opts_.clock, opts_.uniform);
  auto loop = BackoffUntil(ctx, *opts_.clock, backoff, [this, give_up]() -> Awaitable<RoundResult> {
    auto once = loginOnce(give_up);
    const bool ok = co_await std::move(once);
    // Success ends the loop. A failure asks for another round even when give_up is set, as the
    // cancelled context then stops it.
    co_return RoundResult{ok, !ok};
  });
  co_await std::move(loop);
}

// Nests two back-offs: the inner loop spaces failed logins, the outer one spaces sessions that log
// in but end again. Without the outer one, a server that accepts and then drops each session would
// be called without pause.
Awaitable<void> Service::keepWorking(ContextPtr ctx) {
  auto current = [this] {
    std::shared_lock lock(ctl_mu_);
    return ctl_;
  };
  if (auto ctl = current()) {
    auto done = ctl->Done().Wait();
    const bool ended = co_await std::move(done);
    // False means the wait itself was interrupted, not that the session ended, so no new login is
    // due.
    if (!ended) co_return;
  }
  BackoffOptions o;
  o.duration = std::chrono::seconds(1);
  o.factor = 2;
  o.jitter = 0.1;
  o.max = std::chrono::seconds(20);
  // A lost session may be retried quickly, up to three times within a minute at about 200 ms;
  // beyond that the waits start at 1 second and grow to 20.
  o.fast_retries = 3;
  o.window = std::chrono::minutes(1);
  o.fast_delay = std::chrono::milliseconds(200);
  o.fast_jitter = 0.5;
  BackoffManager backoff(o, *opts_.clock, opts_.uniform);
  auto loop = BackoffUntil(ctx, *opts_.clock, backoff, [this, ctx, current]() -> Awaitable<RoundResult> {
    auto relogin = loopLoginUntilSuccess(std::chrono::seconds(20), false);
    co_await std::move(relogin);
    // The login loop also returns when the service is stopping, so this check comes before waiting
    // on a control that may be the old one.
    if (ctx->Done()) co_return RoundResult{true, false};
    if (auto ctl = current()) {
      auto done = ctl->Done().Wait();
      const bool ended = co_await std::move(done);
      if (!ended) co_return RoundResult{true, false};
      // The end of a session counts as a failure, which makes the back-off grow.
      co_return RoundResult{false, true};
    }
    co_return RoundResult{false, false};
  });
  co_await std::move(loop);
}

// Taking the control out of ctl_ first makes status queries answer "no session" during the close.
// The admin server goes last so that it can still answer while sessions wind down.
Awaitable<void> Service::stop() {
  std::shared_ptr<Control> ctl;
  Duration pause;
  {
    std::unique_lock lock(ctl_mu_);
    ctl = std::exchange(ctl_, nullptr);
    pause = graceful_;
  }
  if (ctl) {
    auto close = ctl->GracefulClose(pause);
    co_await std::move(close);
    auto wait = ctl->Wait();
    co_await std::move(wait);
  }
  auto retired = retiring_.Wait();
  co_await std::move(retired);
  std::shared_ptr<admin::Server> web;
  {
    std::unique_lock lock(ctl_mu_);
    web = std::exchange(web_server_, nullptr);
  }
  if (web) {
    web->Close();
    auto connections = web->Wait();
    co_await std::move(connections);
    if (web_task_) {
      web_task_.Stop();
      auto served = web_task_.Join();
      co_await std::move(served);
    }
  }
}

// Close comes before the join because it is what ends the device loop. Run calls this after
// stop(), when the controls that were given the controller have finished.
Awaitable<void> Service::stopVnet() {
  if (!vnet_controller_) co_return;
  vnet_controller_->Close();
  if (vnet_task_) {
    auto joined = vnet_task_.Join();
    co_await std::move(joined);
  }
  auto links = vnet_controller_->Wait();
  co_await std::move(links);
}

Awaitable<Error> Service::Run(ContextPtr parent) {
  ContextPtr ctx;
  bool stop_now = false;
  {
    // Installing the context and reading the flag under one lock leaves no gap: a concurrent
    // GracefulClose either cancels this context or has already set the flag.
    std::unique_lock lock(ctl_mu_);
    auto logger = xlog::FromContextSafe(parent);
    ctx = xlog::NewContext(WithCancel(parent), logger);
    ctx_ = ctx;
    stop_now = stop_requested_;
  }
  if (stop_now) ctx->Cancel();
  net::SetDefaultDNSAddress(opts_.Common->DNSServer);

  if (vnet_controller_) {
    if (Error err = vnet_controller_->Init()) {
      xlog::FromContextSafe(ctx)->Errorf("init virtual network controller error: %v", err);
      co_return err;
    }
    vnet_task_ = Task::Start(opts_.Ex, ctx, "virtual network", [vnet = vnet_controller_](ContextPtr c) -> Awaitable<void> {
      auto xl = xlog::FromContextSafe(c);
      xl->Infof("virtual network controller start...");
      auto run = vnet->Run(c);
      if (Error err = co_await std::move(run)) xl->Warnf("virtual network controller exit with error: %v", err);
    });
  }

  if (auto web = webServer()) {
    // Under the caller's context, not the service's: the server outlives the service
    // context until stop() has closed the session, so an /api/stop answer goes out.
    web_task_ = Task::Start(opts_.Ex, parent, "admin server", [web](ContextPtr c) -> Awaitable<void> {
      log::Infof("admin server listen on %s", web->Address());
      auto serve = web->Run(std::move(c));
      const Error err = co_await std::move(serve);
      if (err) log::Warnf("admin server exit with error: %v", err);
    });
  }

  // An absent loginFailExit counts as true. It applies to the first login only; keepWorking never
  // gives up.
  const bool give_up = opts_.Common->LoginFailExit.value_or(true);
  auto first = loopLoginUntilSuccess(std::chrono::seconds(10), give_up);
  co_await std::move(first);

  bool connected;
  {
    std::shared_lock lock(ctl_mu_);
    // The login loop returns no result, so a published control is the sign of success.
    connected = ctl_ != nullptr;
  }
  if (connected) {
    auto self = shared_from_this();
    TaskGroup tasks(opts_.Ex, ctx);
    tasks.Spawn("keep working", [self](ContextPtr c) -> Awaitable<void> {
      auto keep = self->keepWorking(c);
      co_await std::move(keep);
    });
    // From here a cancelled coroutine must not throw at its next co_await, or the clean-up below
    // would be skipped.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto wait = ctx->DoneEvent().WaitUncancellable();
    co_await std::move(wait);
    // keepWorking must have ended before stop() takes the control; otherwise it could log in once
    // more and publish a session that nobody closes.
    auto tasks_done = tasks.Wait();
    co_await std::move(tasks_done);
    auto stopping = stop();
    co_await std::move(stopping);
    auto vnet_stopped = stopVnet();
    co_await std::move(vnet_stopped);
    co_return Error{};
  }
  // No session was ever made, but the admin server and the virtual network may be running and
  // still need closing.
  auto stopping = stop();
  co_await std::move(stopping);
  auto vnet_stopped = stopVnet();
  co_await std::move(vnet_stopped);
  const Error cause = ctx->Cause();
  // Only giving up produces the long message below; any other end returns the context's own error.
  if (!cause.Is(kLoginGaveUp)) co_return ctx->Err();
  co_return Error::New("login to the server failed: " + cause.text() +
                       ". With loginFailExit enabled, no additional retries will be attempted");
}

}  // namespace brindlow::client
