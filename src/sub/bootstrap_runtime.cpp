/*
 * Runs one desktop session: it polls for configuration snapshots, turns them into a set of node
 * services and reports their state until the caller's context ends or a fatal error arrives. The
 * monitor receives fetchStep and applyStep as callbacks; applyStep relies on snapshotStep, which
 * picks the least disruptive way to bring a snapshot into effect. The service and configuration
 * lists are read and replaced as a pair under one lock, so index i in one belongs to index i in
 * the other. Failures of the monitor or of a service meet in one channel on which Run waits before
 * it shuts everything down in a fixed order.
 */
#include "sub/bootstrap_runtime.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "base/event.h"
#include "base/log.h"
#include "base/select.h"
#include "base/strings.h"
#include "base/task.h"
#include "bootstrap/errors.h"
#include "config/service_config.h"
#include "sub/connection_status.h"
#include "sub/desktop_emit.h"
#include "sub/desktop_log.h"
#include "sub/status_monitor.h"

namespace brindlow::sub {

namespace {

using namespace std::chrono_literals;

constexpr Duration kPollInterval = std::chrono::seconds(kDesktopSyncIntervalSeconds);
constexpr auto kServiceGracefulClose = 500ms;
// How long the end of a run waits for its stopped services to finish.
constexpr std::chrono::seconds kServiceStopBound{5};

const char* const kMissingCredential = "远程配置响应缺少运行凭据";

// Reports pass through here, so that nothing reaches the desktop once the run has
// returned (a late work-connection report of a service still winding down).
struct ReportGate {
  explicit ReportGate(DesktopStatusCallback cb) : callback(std::move(cb)) {}
  std::atomic<bool> open{true};
  DesktopStatusCallback callback;
};

class BootstrapRun : public std::enable_shared_from_this<BootstrapRun> {
 public:
  // The fields initialise in declaration order, and this list depends on it: run_ctx_ derives from
  // caller_ctx_, emit_ captures gate_ and reads options.clock before options is moved into opts_,
  // and ex_ reads opts_. Moving a field can break construction.
  BootstrapRun(ContextPtr caller, std::shared_ptr<bootstrap::Client> client, std::string username,
               std::string password, DesktopStatusCallback on_status, BootstrapRuntimeOptions options)
      : caller_ctx_(std::move(caller)),
        run_ctx_(WithCancel(caller_ctx_)),
        client_(std::move(client)),
        username_(std::move(username)),
        password_(std::move(password)),
        gate_(std::make_shared<ReportGate>(std::move(on_status))),
        emit_(std::make_shared<DesktopEmitter>(
            [gate = gate_](const DesktopStatus& st) {
              // The lambda owns a share of the gate rather than of the run, so a report that comes
              // after the run object is gone still finds the flag.
              if (gate->open.load()) gate->callback(st);
            },
            *options.clock)),
        opts_(std::move(options)),
        ex_(opts_.runtime->executor()) {}

  Awaitable<Error> Run();

 private:
  Awaitable<Result<bootstrap::Config>> fetchStep(ContextPtr ctx);
  Error applyStep(const bootstrap::Config& snapshot);
  Error snapshotStep(const bootstrap::Config& snapshot);
  Error applyFailure(const Error& err);
  void startService(const NodeServicePtr& svc);
  void stopServices(const std::shared_ptr<const ServiceList>& services);
  void reportFatal(const Error& err) { (void)fatal_.TrySend(FatalError{err}); }
  // The text of err with the password and the run's capabilities hidden: errors of
  // configuration texts may quote them, and service messages may echo them.
  std::string Redacted(const Error& err);

  const ContextPtr caller_ctx_;
  // A child of caller_ctx_: it ends with the caller, and Run can also cancel it alone. Keeping
  // both lets the end of Run tell a stop asked for by the caller from a failure.
  const ContextPtr run_ctx_;
  const std::shared_ptr<bootstrap::Client> client_;
  const std::string username_;
  const std::string password_;
  const std::shared_ptr<ReportGate> gate_;
  const std::shared_ptr<DesktopEmitter> emit_;
  const BootstrapRuntimeOptions opts_;
  const Executor ex_;

  // mu_ guards the lists (replaced whole, never changed in place), the applied key
  // and flag and the sync summary. Never held while services are created, started
  // or stopped, during a fetch, or while reporting.
  std::mutex mu_;
  std::shared_ptr<const ServiceList> services_ = std::make_shared<const ServiceList>();
  std::shared_ptr<const ConfigList> configs_ = std::make_shared<const ConfigList>();
  std::string applied_key_;
  // Once set it stays set for the run. Until then applied_key_ means nothing and a failed snapshot
  // is returned as a plain error; afterwards the same failure is only a degraded state.
  bool applied_ = false;
  std::string sync_summary_;
  // The capability of the last applied snapshot and of the one being applied.
  std::string applied_capability_;
  std::string offered_capability_;

  // (Result<Error> cannot exist, so the channel carries the error in a record.)
  struct FatalError {
    Error err;
  };
  Channel<FatalError> fatal_{1};  // the first fatal error wins; later sends are dropped

  // Guards service_runs_ alone and is not taken together with mu_, so the two locks have no order
  // to respect.
  std::mutex runs_mu_;
  std::vector<std::shared_ptr<Event>> service_runs_;  // set when a service's run has returned
};

// Joins the counts into one string that can be compared cheaply: 2 services, 5 tunnels, 3 online,
// 1 connecting and 0 offline give "configured|2|5|3|1|0". The tunnel count includes visitors,
// which have no phase, so the last three numbers may add up to less than it.
std::string SyncSummary(int services, int tunnels, const desktopPhaseSummary& s) {
  return "configured|" + std::to_string(services) + "|" + std::to_string(tunnels) + "|" + std::to_string(s.online) +
         "|" + std::to_string(s.connecting) + "|" + std::to_string(s.offline);
}

// Starts the polling and status tasks, sleeps until a fatal error or the caller's end, then cleans
// up. When the caller's context is done at the end, the result is no error, even if a fatal one
// was received before.
Awaitable<Error> BootstrapRun::Run() {
  auto self = shared_from_this();
  emit_->Syncing();

  Task polling = Task::Start(ex_, run_ctx_, "bootstrap polling", [self](ContextPtr ctx) -> Awaitable<void> {
    bootstrap::MonitorFetch fetch = [self](ContextPtr c) { return self->fetchStep(std::move(c)); };
    bootstrap::MonitorApply apply = [self](const bootstrap::Config& snapshot) -> Awaitable<Error> {
      co_return self->applyStep(snapshot);
    };
    Error err = co_await self->opts_.ops.monitor(ctx, kPollInterval, fetch, apply);
    // A cancelled monitor, or one that returns once the context is done, is an ordinary stop.
    // Other errors end the whole run through the channel.
    if (err && !err.Is(errkind::kCanceled) && !ctx->Done()) self->reportFatal(err);
  });
  Task status = Task::Start(ex_, run_ctx_, "desktop status", [self](ContextPtr ctx) -> Awaitable<void> {
    co_await runDesktopProxyStatusMonitor(ctx, self->mu_, self->services_, self->configs_, *self->emit_,
                                          *self->opts_.clock);
  });

  Error fatal;
  try {
    auto r = co_await Select(fatal_.ReceiveCase(), caller_ctx_->DoneCase());
    if (r.index() == 0) {
      auto& received = std::get<0>(r);
      if (received.ok()) fatal = received.value().err;
    }
  } catch (const boost::system::system_error&) {
    // The awaiting coroutine itself was cancelled: stop as for the caller's context.
  }
  if (fatal) log::Warnf("desktop run ended: %v", Redacted(fatal));

  // Clean-up runs to the end even when the caller is being cancelled.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Cancel comes before the joins so that both tasks can finish, and the joins come before the
  // lists are taken: a snapshot still being applied could otherwise install and start services
  // after the last stop.
  run_ctx_->Cancel();
  co_await polling.Join();
  co_await status.Join();
  std::shared_ptr<const ServiceList> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(services_, std::make_shared<const ServiceList>());
    configs_ = std::make_shared<const ConfigList>();
  }
  stopServices(taken);

  std::vector<std::shared_ptr<Event>> runs;
  {
    std::lock_guard lock(runs_mu_);
    runs.swap(service_runs_);
  }
  // The bound is one deadline for all services, not a time for each. If the first needs 3 of the 5
  // seconds, the next gets at most 2, and once nothing is left the remaining ones are not waited
  // for.
  const auto deadline = std::chrono::steady_clock::now() + kServiceStopBound;
  for (const auto& ended : runs) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) break;
    Result<bool> done = co_await with_timeout(ended->Wait(), left);
    if (!done.ok()) {
      log::Warnf("a tunnel service did not stop within %d seconds", static_cast<int>(kServiceStopBound.count()));
    }
  }
  // Closed only after the waits, so that reports made while services wind down still get through.
  gate_->open = false;

  if (caller_ctx_->Done()) co_return Error{};
  co_return fatal;
}

// Fetches a snapshot and, once one has been applied, also uses the poll to report tunnel states
// that changed since the last report. On failure the redacted detail goes to the log, while the
// desktop and the monitor get a brief text.
Awaitable<Result<bootstrap::Config>> BootstrapRun::fetchStep(ContextPtr ctx) {
  auto fetched = co_await client_->Fetch(ctx, username_, password_);
  if (!fetched.ok()) {
    if (ctx->Done()) co_return ctx->Err();  // a stop, not a failed sync
    const Error& err = fetched.error();
    log::Warnf("configuration fetch failed: %v", Redacted(err));
    Error brief;
    // The brief error is rebuilt in the category of the original, so its receiver can still tell a
    // refused login from a passing fault.
    if (err.Is(bootstrap::kAuthenticationError)) {
      brief = bootstrap::AuthenticationError(Error::New("账号认证失败"));
    } else if (err.Is(bootstrap::kRetryableError)) {
      brief = bootstrap::RetryableError(Error::New("配置同步暂时不可用"));
    } else {
      brief = Error::New("配置同步失败");
    }
    emit_->Emit("sync-error", "配置同步失败；如已有有效配置则继续运行",
                "配置同步失败：" + brief.text() + "，" + std::to_string(kDesktopSyncIntervalSeconds) + " 秒后自动重试",
                0, 0);
    co_return brief;
  }

  std::shared_ptr<const ServiceList> services;
  std::shared_ptr<const ConfigList> configs;
  {
    std::lock_guard lock(mu_);
    // Before the first applied snapshot there are no services whose state could be reported.
    if (!applied_) co_return fetched;
    services = services_;
    configs = configs_;
  }
  // The counting runs without the lock: the copied pointers keep both lists alive and unchanged
  // even if they are replaced meanwhile.
  const int service_count = static_cast<int>(services->size());
  const int tunnels = desktopTunnelCount(*configs);
  const auto phases = desktopTunnelPhaseSummary(*services, *configs);
  std::string summary = SyncSummary(service_count, tunnels, phases);
  {
    std::lock_guard lock(mu_);
    // Comparing and storing under one lock makes each change of the counts reported once; equal
    // counts emit nothing, so a steady run stays quiet at every poll.
    if (summary == sync_summary_) co_return fetched;
    sync_summary_ = std::move(summary);
  }
  const auto lists = desktopConnectionStatuses(*services, *configs);
  emit_->Emit("configured", "配置同步状态有变化；隧道在线状态以实际代理状态为准",
              desktopSyncedLog(service_count, tunnels, phases.online, phases.connecting, phases.offline),
              service_count, tunnels, &lists);
  co_return fetched;
}

Error BootstrapRun::applyStep(const bootstrap::Config& snapshot) {
  if (Error err = snapshotStep(snapshot)) return err;
  // The endpoint is committed only after the snapshot has taken effect, so one that cannot be
  // parsed or started never changes it. As applied_ is set by now, a failure here is reported as
  // degraded.
  if (Error err = client_->CommitBootstrapEndpoint(snapshot)) {
    return applyFailure(Error::Wrap("远程引导地址未能安全应用", err));
  }
  std::shared_ptr<const ServiceList> services;
  std::shared_ptr<const ConfigList> configs;
  {
    std::lock_guard lock(mu_);
    services = services_;
    configs = configs_;
  }
  const int service_count = static_cast<int>(services->size());
  const int tunnels = desktopTunnelCount(*configs);
  const auto lists = desktopConnectionStatuses(*services, *configs);
  const auto phases = desktopTunnelPhaseSummary(*services, *configs);
  {
    std::lock_guard lock(mu_);
    // Recording the counts here keeps the next fetchStep from reporting the same state a second
    // time.
    sync_summary_ = SyncSummary(service_count, tunnels, phases);
  }
  emit_->Emit("configured", "配置已同步；服务正在连接或重连，隧道在线状态尚未核验",
              desktopConfiguredLog(service_count, tunnels, phases.lines), service_count, tunnels, &lists);
  return {};
}

// Tries the routes from least to most disruptive: same key, blank contents, same connections, new
// services. The key and the applied capability are stored only when a route has succeeded, so a
// failed snapshot is not mistaken for an unchanged one when it is offered again.
Error BootstrapRun::snapshotStep(const bootstrap::Config& snapshot) {
  std::string key = snapshot.ChangeKey();
  const std::string capability(TrimSpace(snapshot.RuntimeCapability));

  {
    std::unique_lock lock(mu_);
    // Recorded before anything can fail, because Redacted must be able to hide this value in
    // errors about the very snapshot being applied.
    offered_capability_ = capability;
    if (applied_ && key == applied_key_) {
      // Only the capability (or nothing) changed: hand it over, restart nothing.
      if (capability.empty()) {
        // applyFailure locks mu_ itself and std::mutex is not recursive, so the lock has to be
        // released first. The same holds for the other unlocks in this method.
        lock.unlock();
        return applyFailure(Error::New(kMissingCredential));
      }
      for (const auto& svc : *services_) {
        if (Error err = svc->UpdateRuntimeCapability(capability)) {
          lock.unlock();
          return applyFailure(err);
        }
      }
      // Set only after every service has accepted the value. If the loop stops early, the old
      // capability stays recorded here and the new one is still held in offered_capability_, so
      // both remain hidden in messages.
      applied_capability_ = capability;
      return {};
    }
  }

  const std::vector<std::string> contents = snapshot.Contents();
  // An empty list counts as blank too, since the loop then never clears the flag. A blank snapshot
  // is a valid one that removes all services, not an error.
  bool blank = true;
  for (const auto& c : contents) blank = blank && TrimSpace(c).empty();
  if (blank) {
    std::shared_ptr<const ServiceList> taken;
    {
      std::lock_guard lock(mu_);
      taken = std::exchange(services_, std::make_shared<const ServiceList>());
      configs_ = std::make_shared<const ConfigList>();
      applied_key_ = std::move(key);
      applied_ = true;
      applied_capability_ = capability;
    }
    stopServices(taken);
    return {};
  }

  // Parsing and filling in the credential work on a local list, so a bad snapshot is refused
  // before any running service is touched.
  auto parsed = config::serviceConfigsFromContents(contents);
  if (!parsed.ok()) return applyFailure(parsed.error());
  ConfigList next = std::move(parsed).value();
  if (Error err = applyBootstrapCredential(next, snapshot)) return applyFailure(err);

  {
    std::unique_lock lock(mu_);
    // Services and nodes are paired by index, so the sizes must agree before an update in place.
    // After a blank snapshot configs_ is empty, the comparison gives false, and the next real
    // snapshot creates new services.
    if (next.size() == services_->size() && sameBootstrapConnections(*configs_, next)) {
      Error err = updateBootstrapConfigurers(*services_, *configs_, next);
      for (std::size_t i = 0; !err && i < services_->size(); ++i) err = (*services_)[i]->UpdateRuntimeCapability(capability);
      if (err) {
        lock.unlock();
        return applyFailure(err);
      }
      configs_ = std::make_shared<const ConfigList>(std::move(next));
      applied_key_ = std::move(key);
      applied_ = true;
      applied_capability_ = capability;
      return {};
    }
  }

  // The connections changed: new services first, then the old ones go.
  std::weak_ptr<DesktopEmitter> weak_emit = emit_;
  // The services keep this observer for as long as they live, so it holds the emitter weakly; once
  // the emitter is gone, a late work connection is ignored.
  WorkConnObserver observer = [weak_emit](const std::string& node, const std::string& proxy) {
    if (auto emit = weak_emit.lock()) emit->WorkConnection(node, proxy);
  };
  auto created = opts_.ops.newServices(next, observer);
  // Nothing has been stopped or replaced yet, so when creation fails the previous services simply
  // carry on.
  if (!created.ok()) return applyFailure(created.error());
  auto fresh = std::make_shared<const ServiceList>(std::move(created).value());
  std::shared_ptr<const ServiceList> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(services_, fresh);
    configs_ = std::make_shared<const ConfigList>(std::move(next));
    applied_key_ = std::move(key);
    applied_ = true;
    applied_capability_ = capability;
  }
  // The old services are told to close before the new ones start, but nobody waits for them here,
  // so both sets may exist for a short while. Run waits for whichever are still ending.
  stopServices(taken);
  for (const auto& svc : *fresh) startService(svc);
  return {};
}

// Decides what a failure means. Before the first applied snapshot the error goes back unchanged;
// later the desktop is told that the previous configuration continues, and ErrSnapshotNotApplied
// replaces the cause. It takes mu_, directly and through Redacted, so callers must not hold it.
Error BootstrapRun::applyFailure(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!applied_) return err;
  }
  const std::string clean = Redacted(err);
  std::string log = "配置更新失败，继续运行上一次有效配置并等待下次同步";
  if (!clean.empty()) log += "：" + clean;
  emit_->Emit("degraded", "配置更新失败，继续运行上一次有效配置", log, 0, 0);
  return bootstrap::ErrSnapshotNotApplied();
}

// Copies both capabilities under mu_ and replaces the password, the applied and the offered value
// in turn. During a renewal the two capabilities differ, and services may quote either.
std::string BootstrapRun::Redacted(const Error& err) {
  Error clean = sanitizeBootstrapErrorWithPassword(err, password_);
  std::string applied, offered;
  {
    std::lock_guard lock(mu_);
    applied = applied_capability_;
    offered = offered_capability_;
  }
  for (const std::string* capability : {&applied, &offered}) {
    clean = sanitizeBootstrapErrorWithPassword(clean, *capability);
  }
  return clean.text();
}

// Runs a service in a detached coroutine. Its event is registered before the spawn, so Run cannot
// miss it, and is set by the completion handler, which also runs when the coroutine throws.
void BootstrapRun::startService(const NodeServicePtr& svc) {
  auto ended = std::make_shared<Event>();
  {
    std::lock_guard lock(runs_mu_);
    // Events of finished services are dropped here; otherwise the list would grow with every
    // change of connections.
    std::erase_if(service_runs_, [](const auto& e) { return e->IsSet(); });
    service_runs_.push_back(ended);
  }
  // Keeps the run alive until the service returns, which may be after Run has given up waiting.
  auto self = shared_from_this();
  // Not bound to any cancellation: a service ends through its context and its
  // graceful close, never by having its waits cut short.
  asio::co_spawn(
      ex_,
      [self, svc]() -> Awaitable<void> {
        Error err = co_await self->opts_.ops.runService(svc, self->run_ctx_);
        // An error while the run is still live ends the whole run, not just this service. A return
        // without an error does not.
        if (err && !err.Is(errkind::kCanceled) && !self->run_ctx_->Done()) {
          log::Errorf("tunnel service ended: %v", self->Redacted(err));
          self->reportFatal(err);
        }
      },
      [ended](std::exception_ptr) { ended->Set(); });
}

void BootstrapRun::stopServices(const std::shared_ptr<const ServiceList>& services) {
  if (!services) return;
  for (const auto& svc : *services) {
    if (svc) opts_.ops.stopService(svc);
  }
}

}  // namespace

// The lambdas hold the runtime and the clock by reference, so both must outlive the returned
// operations.
RuntimeOps DefaultRuntimeOps(NetRuntime& runtime, Clock& clock) {
  RuntimeOps ops;
  ops.monitor = [&clock](ContextPtr ctx, Duration interval, bootstrap::MonitorFetch fetch,
                         bootstrap::MonitorApply apply) {
    return bootstrap::Monitor(std::move(ctx), interval, std::move(fetch), std::move(apply), clock);
  };
  ops.newServices = [&runtime](const ConfigList& configs, const WorkConnObserver& observer) {
    return newServicesWithWorkConnObserver(runtime, configs, observer);
  };
  ops.runService = [](NodeServicePtr svc, ContextPtr ctx) { return svc->Run(std::move(ctx)); };
  ops.stopService = [](const NodeServicePtr& svc) { svc->GracefulClose(kServiceGracefulClose); };
  return ops;
}

Awaitable<Error> runRemoteBootstrapContext(ContextPtr ctx, std::shared_ptr<bootstrap::Client> client,
                                           std::string username, std::string password,
                                           DesktopStatusCallback onStatus, BootstrapRuntimeOptions options) {
  if (!ctx || !client || !onStatus || options.runtime == nullptr || options.clock == nullptr) {
    co_return Error::New("bootstrap runtime requires context, client, status callback and network runtime");
  }
  // Built only after the null checks, since it dereferences both pointers. Each empty operation is
  // filled on its own, so a caller can replace one and keep the other defaults.
  const RuntimeOps defaults = DefaultRuntimeOps(*options.runtime, *options.clock);
  if (!options.ops.monitor) options.ops.monitor = defaults.monitor;
  if (!options.ops.newServices) options.ops.newServices = defaults.newServices;
  if (!options.ops.runService) options.ops.runService = defaults.runService;
  if (!options.ops.stopService) options.ops.stopService = defaults.stopService;
  auto run = std::make_shared<BootstrapRun>(std::move(ctx), std::move(client), std::move(username),
                                            std::move(password), std::move(onStatus), std::move(options));
  co_return co_await run->Run();
}

Error applyBootstrapCredential(ConfigList& configs, const bootstrap::Config& snapshot) {
  const std::string capability(TrimSpace(snapshot.RuntimeCapability));
  if (capability.empty()) return Error::New(kMissingCredential);
  for (auto& node : configs) node.cfg.RuntimeCapability = capability;
  return {};
}

// Compares the nodes by position, so the same nodes in another order count as changed. An empty
// old list gives false even against an empty new one: there is no service to update in place.
bool sameBootstrapConnections(const ConfigList& old_configs, const ConfigList& new_configs) {
  if (old_configs.empty() || old_configs.size() != new_configs.size()) return false;
  for (std::size_t i = 0; i < old_configs.size(); ++i) {
    config::v1::ClientCommonConfig a = old_configs[i].cfg;
    config::v1::ClientCommonConfig b = new_configs[i].cfg;
    // The comparison works on copies, because the capability must be blanked on both sides; a
    // renewed one alone must not force new services.
    a.RuntimeCapability.clear();
    b.RuntimeCapability.clear();
    if (json::Marshal(a) != json::Marshal(b)) return false;
  }
  return true;
}

Error updateBootstrapConfigurers(const ServiceList& services, const ConfigList& old_configs,
                                 const ConfigList& new_configs) {
  if (services.size() != old_configs.size() || services.size() != new_configs.size()) {
    return Error::New("远程配置服务集合发生变化");
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    Error err = services[i]->UpdateAllConfigurer(new_configs[i].proxyCfgs, new_configs[i].visitorCfgs);
    if (!err) continue;
    // Starts at the failed service itself, which may have taken part of the update, and goes back
    // to the first: a failure at i = 2 restores 2, 1 and 0. A failed restore is only logged, and
    // the original error is returned.
    for (std::size_t j = i + 1; j-- > 0;) {
      if (Error back = services[j]->UpdateAllConfigurer(old_configs[j].proxyCfgs, old_configs[j].visitorCfgs)) {
        log::Warnf("恢复 RYXC 上一版隧道配置失败: %v", back);
      }
    }
    return err;
  }
  return {};
}

Error sanitizeBootstrapErrorWithPassword(const Error& err, const std::string& password) {
  if (!err) return {};
  // Only the text survives, so tests of the error's category must be made on the original, as
  // fetchStep does.
  return Error::New(ReplaceAll(err.text(), password, "[redacted]"));
}

}  // namespace brindlow::sub
