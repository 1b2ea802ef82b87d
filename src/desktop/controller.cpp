/*
 * Keeps the desktop program's view state behind one mutex and carries it through login,
 * connection, logout, update check and update install. Public calls change the state and start
 * coroutines or keyring jobs, whose results come back through the End functions, which take the
 * lock again. Changed states are queued as copies and published in order once the lock is
 * released. A generation number, raised by each accepted login, lets results of an earlier
 * connection be recognised and dropped. Close cancels what runs and waits within one time limit.
 */
#include "desktop/controller.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "version/client_version.h"

namespace brindlow::desktop {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(20);
// Probe compares state_.Update with this text to see that a check is already running, so it is
// more than a label.
constexpr const char* kChecking = "正在检查更新…";
constexpr const char* kKeyringSaveFailed = "连接已启动，但系统钥匙串保存失败；本次凭据不会被持久记住";
// Passwords kept for redaction: the remembered one and the last few typed.
constexpr std::size_t kMaxKnownSecrets = 8;

// A runtime that throws is a programming error; it still must end the task in order.
Error ExceptionError(const std::exception_ptr& ep) {
  // ProbeTask gets here with a null pointer when the check ended without an exception and without
  // a value.
  if (!ep) return Error::New("no result");
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
    return Error::New("unknown exception");
  }
}

// Result has no empty state, which co_spawn needs for its value; carry it in an optional.
Awaitable<std::optional<Result<desktopUpdateInfo>>> OptionalProbe(std::shared_ptr<desktopRuntime> rt, ContextPtr ctx) {
  Awaitable<Result<desktopUpdateInfo>> probe = rt->Probe(std::move(ctx));
  Result<desktopUpdateInfo> r = co_await std::move(probe);
  co_return std::optional<Result<desktopUpdateInfo>>(std::move(r));
}

// The phases that count as an accepted sign-in. OnStatus stores or deletes the credentials and
// sets Configured on them; "authenticating" is not among them.
bool IsUp(const std::string& phase) {
  return phase == "connecting" || phase == "connected" || phase == "degraded";
}

}  // namespace

// Holds the mutex for a scope and publishes on the way out, on early returns too. The mutex has to
// be released first, because PublishPending locks it again. The publish callback may therefore run
// on the thread that leaves the scope.
class controller::Lock {
 public:
  explicit Lock(controller& c) : c_(c), lk_(c.mu_) {}
  ~Lock() {
    lk_.unlock();
    c_.PublishPending();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  controller& c_;
  std::unique_lock<std::mutex> lk_;
};

controller::controller(Private, std::shared_ptr<desktopRuntime> rt, std::shared_ptr<credentialStore> st,
                       PublishFn pub, NetRuntime& net)
    : runtime_(std::move(rt)),
      store_(std::move(st)),
      publish_(std::move(pub)),
      ex_(net.executor()),
      storeQueue_(std::make_shared<StoreQueue>(net)) {
  state_.Phase = "idle";
  state_.Version = desktopVersionLabel(ClientVersion());
  state_.Message = "登录后启动连接";
  state_.Update = "准备检查更新…";
}

std::shared_ptr<controller> controller::New(std::shared_ptr<desktopRuntime> runtime,
                                            std::shared_ptr<credentialStore> store, PublishFn publish,
                                            NetRuntime& net) {
  auto c = std::make_shared<controller>(Private{}, std::move(runtime), std::move(store), std::move(publish), net);
  // Loading needs shared_from_this, which does not work inside the constructor, so it starts only
  // once the shared pointer exists.
  c->StartLoad();
  return c;
}

// ---------------------------------------------------------------- state and publishing

std::string controller::RedactLocked(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) out = redactSecrets(out, secret);
  return out;
}

void controller::RememberSecretLocked(const std::string& secret) {
  if (secret.empty()) return;
  // A password used again moves to the end, so the one dropped is the one unused for longest: a
  // ninth distinct password pushes out the first.
  secrets_.erase(std::remove(secrets_.begin(), secrets_.end(), secret), secrets_.end());
  secrets_.push_back(secret);
  if (secrets_.size() > kMaxKnownSecrets) secrets_.erase(secrets_.begin());
}

void controller::appendLogLocked(const std::string& line) {
  if (line.empty()) return;
  // Lines are redacted on the way in, with the secrets known at that moment, so callers may pass
  // raw error texts.
  logs_.push_back(RedactLocked(line));
  while (logs_.size() > kMaxLogEntries) logs_.pop_front();
}

void controller::clearRuntimeStatusLocked() {
  state_.Configured = false;
  state_.Nodes.clear();
  state_.Tunnels.clear();
}

void controller::emitLocked() {
  // Only queues a copy. Callers hold a Lock rather than a plain guard, because its destructor is
  // what sends the queue out.
  state_.Logs.assign(logs_.begin(), logs_.end());
  if (publish_) outbox_.push_back(state_);
}

void controller::PublishPending() {
  // One thread publishes at a time. A callback that calls back into the controller finds
  // publishing_ set, leaves its new state in the outbox and returns; the loop further up its own
  // stack then delivers it, without recursion.
  std::unique_lock lk(mu_);
  if (publishing_) return;  // that thread hands ours on after its own, in order
  publishing_ = true;
  while (!outbox_.empty()) {
    viewState next = std::move(outbox_.front());
    outbox_.pop_front();
    PublishFn publish = publish_;
    lk.unlock();
    publish(next);  // may call back into the controller: no lock is held
    lk.lock();
  }
  // The last look at the outbox and this reset happen under the same hold of the lock, so a state
  // queued by another thread cannot be left behind between them.
  publishing_ = false;
  published_.notify_all();
}

// ---------------------------------------------------------------- remembered account

void controller::StartLoad() {
  if (!store_) return;
  auto self = shared_from_this();
  // The captured self keeps the controller alive until the keyring has answered.
  storeQueue_->Submit([self] { self->EndLoad(self->store_->Load()); });
}

void controller::EndLoad(const Result<credentials>& loaded) {
  Lock lk(*this);
  if (!loaded) return;  // any error: nothing remembered
  // Done before the check below, so the stored password is redacted even when its account is not
  // taken over.
  RememberSecretLocked(loaded->Password);
  // A login or logout since the start decides the account; the stored one arrives late.
  if (generation_ != 0 || !state_.Account.empty() || state_.Phase != "idle") return;
  account_ = loaded->Account;
  password_ = loaded->Password;
  state_.Account = account_;
  state_.Remember = true;
  emitLocked();
}

void controller::EndCredentialSave(std::uint64_t gen, const ContextPtr& ctx, const Error& err) {
  if (!err) return;
  Lock lk(*this);
  if (gen != generation_) return;  // a newer connection owns the state
  // Success changes nothing. After a failure the box is cleared, whether or not the connection
  // still runs.
  state_.Remember = false;
  // A connection that is stopping or has ended keeps its own message.
  if (cancel_ && !ctx->Done()) state_.Message = kKeyringSaveFailed;
  emitLocked();
}

// ---------------------------------------------------------------- connection

Error controller::Login(const std::string& accountIn, const std::string& passwordIn, bool remember) {
  Lock lk(*this);
  if (closed_) return Error::New("客户端正在退出");
  if (cancel_) return Error::New("连接正在运行，请先停止");
  std::string acc = trimSpace(accountIn);
  std::string pwd = passwordIn;
  // An empty password field stands for the one already held, but only for the same account and
  // with remember set. Another account name needs its password typed.
  if (pwd.empty() && remember && acc == account_) pwd = password_;
  if (acc.empty() || pwd.empty()) return Error::New("请输入账号和密码");

  const std::uint64_t gen = ++generation_;
  // A non-null cancel_ is how the other methods see that a connection is running. It stays set
  // through "stopping" until EndConnectionLocked clears it, so a new login is refused until the
  // old run has returned.
  cancel_ = WithCancel(Background());
  done_ = std::make_shared<DoneSignal>();
  account_ = acc;
  password_ = pwd;
  RememberSecretLocked(pwd);
  state_.Account = acc;
  state_.Remember = remember;
  state_.Phase = "authenticating";
  state_.Message = "正在验证账号…";
  clearRuntimeStatusLocked();
  logs_.clear();
  emitLocked();

  auto self = shared_from_this();
  // The task itself is not cancelled with the connection: Run sees the cancellation
  // through its context and winds down on its own (graceful closes take time), and the
  // task must always get to its end to close `done`.
  connTask_ = Task::Start(ex_, Background(), "desktop-connection",
                          [self, ctx = cancel_, acc, pwd, gen, remember, d = done_](ContextPtr) -> Awaitable<void> {
                            return self->Connection(ctx, acc, pwd, gen, remember, d);
                          });
  return {};
}

// The coroutines below only await and hand over to plain functions. Every operand of a
// co_await is a named local: GCC 12 destroys temporaries of a co_await expression (such
// as a lambda passed in place) twice.
Awaitable<void> controller::Connection(ContextPtr ctx, std::string acc, std::string pwd, std::uint64_t gen,
                                       bool remember, DoneSignalPtr doneSig) {
  // Whether the credentials were saved or deleted for this connection; only touched
  // under the lock.
  auto handled = std::make_shared<bool>(false);
  auto self = shared_from_this();
  StatusCallback onStatusCb = [self, ctx, gen, remember, handled](const sub::DesktopStatus& s) {
    self->OnStatus(ctx, gen, remember, *handled, s);
  };
  Awaitable<Error> run = runtime_->Run(ctx, acc, pwd, std::move(onStatusCb));
  // An exception from the runtime arrives as ep instead of leaving this coroutine. Otherwise
  // EndConnection would be skipped, the signal would stay open and Close would wait out its limit.
  auto [ep, err] = co_await asio::co_spawn(ex_, std::move(run), kUseTuple);
  EndConnection(ctx, gen, ep ? ExceptionError(ep) : err, doneSig);
}

void controller::EndConnection(const ContextPtr& ctx, std::uint64_t gen, const Error& err,
                               const DoneSignalPtr& doneSig) {
  {
    Lock lk(*this);
    EndConnectionLocked(ctx, gen, err);
  }
  // Only once the last state is published: Close returns after this.
  doneSig->Close();
}

void controller::EndConnectionLocked(const ContextPtr& ctx, std::uint64_t gen, const Error& err) {
  if (gen != generation_) return;  // a newer connection owns the state
  cancel_.reset();
  // Cancellation is looked at before the error, because a stopped run may well return one; that is
  // shown as a stop and not as a failed connection.
  if (ctx->Done()) {
    state_.Phase = "stopped";
    state_.Message = "连接已停止";
  } else if (err) {
    state_.Phase = "error";
    state_.Message = "连接失败：" + RedactLocked(err.text());
  } else {
    state_.Phase = "stopped";
    state_.Message = "连接已结束";
  }
  clearRuntimeStatusLocked();
  appendLogLocked(state_.Message);
  emitLocked();
}

void controller::OnStatus(const ContextPtr& ctx, std::uint64_t gen, bool remember, bool& handled,
                          const sub::DesktopStatus& status) {
  // Filled under the lock and submitted after it is released.
  std::function<void()> storeJob;
  {
    Lock lk(*this);
    // A status that arrives after a stop is dropped, so it cannot overwrite "stopping".
    if (gen != generation_ || ctx->Done()) return;
    // A status may carry just a log line or a list. With an empty State the current phase and
    // message stay as they are.
    std::string phase = state_.Phase, message = state_.Message;
    if (!status.State.empty()) std::tie(phase, message) = desktopPhase(status);
    if (!handled && IsUp(phase) && store_) {
      handled = true;
      // Written or deleted once per connection, on the blocking pool; a failure
      // reaches the state when the keyring answers.
      auto self = shared_from_this();
      // The credentials are copied now, since a logout or another login may change the fields
      // before the queue reaches this job.
      storeJob = [self, gen, ctx, remember, c = credentials{account_, password_}] {
        Error err = remember ? self->store_->Save(c) : self->store_->Delete();
        self->EndCredentialSave(gen, ctx, err);
      };
    }
    appendLogLocked(status.Log);
    if (!status.State.empty()) {
      // Once set, this stays true through later phases of the same connection, until
      // clearRuntimeStatusLocked resets it.
      state_.Configured = state_.Configured || IsUp(phase);
      state_.Phase = phase;
      state_.Message = RedactLocked(message);
    }
    // An absent list means no change, while a list that is present but empty clears the shown
    // nodes.
    if (status.Nodes) state_.Nodes = *status.Nodes;
    if (status.TunnelStates) state_.Tunnels = *status.TunnelStates;
    emitLocked();
  }
  if (storeJob) storeQueue_->Submit(std::move(storeJob));
}

void controller::Stop() {
  Lock lk(*this);
  if (!cancel_) return;
  state_.Phase = "stopping";
  state_.Message = "正在停止连接…";
  // This only asks for the end. The phase becomes "stopped" when Run returns and
  // EndConnectionLocked sees the cancelled context.
  cancel_->Cancel();
  emitLocked();
}

void controller::Logout(ErrorCallback done) {
  bool running = false;
  std::uint64_t gen = 0;
  {
    // A plain guard is enough, as nothing is emitted here. The values are copied so that done can
    // be called without the lock.
    std::lock_guard lk(mu_);
    running = cancel_ != nullptr;
    gen = generation_;
  }
  if (running) {
    if (done) done(Error::New("请先停止连接，再退出账号"));
    return;
  }
  if (!store_) {
    EndLogout(gen, {}, done);
    return;
  }
  auto self = shared_from_this();
  // The generation goes along so that EndLogout can tell whether a login was accepted while the
  // keyring was working.
  storeQueue_->Submit([self, gen, done = std::move(done)] { self->EndLogout(gen, self->store_->Delete(), done); });
}

void controller::EndLogout(std::uint64_t gen, const Error& err, const ErrorCallback& done) {
  Error result;
  {
    Lock lk(*this);
    // When the keyring refuses, account and state stay untouched and the user can try again.
    if (err) {
      result = Error::WithCause("无法清除系统钥匙串，请重试", err);
    } else if (gen == generation_ && !cancel_) {
      // A login accepted while the keyring was busy owns the account now.
      account_.clear();
      password_.clear();
      state_.Account.clear();
      state_.Remember = false;
      state_.Phase = "idle";
      state_.Message = "已退出账号";
      clearRuntimeStatusLocked();
      emitLocked();
    }
  }
  // Called without the lock, so the callback may use the controller. If a newer login kept its
  // account, this still reports success, since the stored entry is gone.
  if (done) done(result);
}

bool controller::Close(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  DoneSignalPtr connDone, probeWait;
  {
    Lock lk(*this);
    // From here on Login, Probe, UpdateNow and StartUpdateWatch start nothing new.
    closed_ = true;
    if (updateStop_) {
      updateStop_->Close();
      updateStop_.reset();
    }
    if (watchCancel_) watchCancel_->Cancel();
    if (updateCancel_) updateCancel_->Cancel();
    if (cancel_) {
      cancel_->Cancel();
      // The signals are copied under the lock, because the ending tasks take it to reset cancel_
      // and probeCancel_.
      connDone = done_;
    }
    if (probeCancel_) {
      probeCancel_->Cancel();
      probeWait = probeDone_;
    }
  }
  // All waits share one deadline: with a limit of 5 s and a connection that takes 3 s to end, 2 s
  // remain for the rest. Past the deadline this gives zero, not a negative time.
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };
  bool ended = true;
  // The wait stands to the left of && so that it runs even when an earlier one has timed out.
  if (connDone) ended = connDone->WaitFor(left()) && ended;
  if (probeWait) ended = probeWait->WaitFor(left()) && ended;
  ended = storeQueue_->WaitIdle(left()) && ended;
  // What those tasks published last has reached the publish callback.
  std::unique_lock lk(mu_);
  // Needed besides the signals: a finished task may have left its last state to another thread
  // that was publishing. Called from within the publish callback, this would wait until the limit,
  // as publishing_ is set there.
  ended = published_.wait_for(lk, left(), [&] { return !publishing_ && outbox_.empty(); }) && ended;
  return ended;
}

viewState controller::Snapshot() {
  std::lock_guard lk(mu_);
  viewState copy = state_;
  // state_.Logs is refreshed only by emitLocked, so the current lines are copied in here.
  copy.Logs.assign(logs_.begin(), logs_.end());
  return copy;
}

void controller::SetOnApplied(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onApplied_ = std::move(fn);
}

// ---------------------------------------------------------------- updates

std::string desktopUpdateProbeFailure(const Error& err) {
  if (err.Is(errkind::kDeadlineExceeded)) return "更新检查超时，请检查网络后重试";
  if (err.Is(errkind::kCanceled)) return "更新检查已取消，请稍后重试";
  // This case is recognised by its wording alone; rewording that error changes which message the
  // user sees.
  if (err.text().find("update public key is invalid") != std::string::npos)
    return "本地预览未配置有效更新公钥，自动更新检查不可用";
  return "更新检查失败，请检查网络后重试";
}

void controller::Probe(bool /*manual*/) {
  Lock lk(*this);
  if (closed_ || state_.Update == kChecking) return;
  state_.Update = kChecking;
  auto ctx = Context::WithTimeout(Background(), kProbeTimeout, ex_);
  probeCancel_ = ctx;
  probeDone_ = std::make_shared<DoneSignal>();
  emitLocked();
  auto self = shared_from_this();
  // The task gets a background context rather than ctx, so a cancelled check still reaches
  // EndProbe and closes its signal.
  probeTask_ = Task::Start(ex_, Background(), "desktop-update-probe", [self, ctx, d = probeDone_](ContextPtr) {
    return self->ProbeTask(ctx, d);
  });
}

Awaitable<void> controller::ProbeTask(ContextPtr ctx, DoneSignalPtr doneSig) {
  // Result has no empty state, which co_spawn needs for its value; carry it in an optional.
  Awaitable<std::optional<Result<desktopUpdateInfo>>> probe = OptionalProbe(runtime_, ctx);
  auto [ep, info] = co_await asio::co_spawn(ex_, std::move(probe), kUseTuple);
  EndProbe(ep || !info ? Result<desktopUpdateInfo>(ExceptionError(ep)) : std::move(*info), doneSig);
  ctx->Cancel();
}

void controller::EndProbe(const Result<desktopUpdateInfo>& info, const DoneSignalPtr& doneSig) {
  {
    Lock lk(*this);
    EndProbeLocked(info);
  }
  doneSig->Close();  // after the state is published, as for the connection
}

void controller::EndProbeLocked(const Result<desktopUpdateInfo>& info) {
  probeCancel_.reset();
  if (closed_) return;
  std::string text = RedactLocked(info ? info->Message : desktopUpdateProbeFailure(info.error()));
  state_.Update = text;
  state_.UpdateError = info ? "" : text;
  // A dismissed version stays hidden, but a different one is shown: after dismissing 1.2, an
  // answer of 1.2 is skipped and 1.3 appears.
  if (info && !info->Version.empty() && info->Version != dismissedVersion_) {
    state_.UpdateVersion = info->Version;
    appendLogLocked("发现新版本 " + info->Version + "，请前往下载页更新");
  }
  emitLocked();
}

void controller::DismissUpdate() {
  Lock lk(*this);
  if (!state_.UpdateVersion.empty()) {
    dismissedVersion_ = state_.UpdateVersion;
    state_.UpdateVersion.clear();
  }
  state_.UpdateError.clear();
  emitLocked();
}

// Between two checks of the update watch.
constexpr std::chrono::hours kUpdateWatchPeriod{6};

void controller::StartUpdateWatch(Clock& clock) {
  Lock lk(*this);
  if (closed_) return;
  // A second call ends the earlier watch first, so two do not run side by side.
  if (updateStop_) updateStop_->Close();
  if (watchCancel_) watchCancel_->Cancel();
  updateStop_ = std::make_shared<DoneSignal>();
  watchCancel_ = WithCancel(Background());
  auto self = shared_from_this();
  // The watch has nothing to finish after cancellation, so it takes the cancellable context
  // directly. It holds a plain pointer to the clock, which must outlive the task.
  watchTask_ = Task::Start(ex_, watchCancel_, "desktop-update-watch",
                           [self, c = &clock](ContextPtr ctx) { return self->WatchTask(std::move(ctx), c); });
}

Awaitable<void> controller::WatchTask(ContextPtr ctx, Clock* clock) {
  // Ticks are counted from the start, so a slow check does not shift the next one;
  // a tick while a check runs is ignored by Probe.
  Clock::TimePoint next = clock->Now();
  while (!ctx->Done()) {
    Probe(true);
    // The first check runs at once. Started at 00:00, the next ones are due at 06:00 and 12:00,
    // however long each takes.
    next += kUpdateWatchPeriod;
    if (!co_await clock->SleepUntil(next)) co_return;
  }
}

void controller::UpdateNow() {
  Lock lk(*this);
  if (closed_ || updating_) return;
  updating_ = true;
  state_.Updating = true;
  state_.Update = "正在下载并安装更新…";
  state_.UpdateError.clear();
  updateCancel_ = WithCancel(Background());
  appendLogLocked("用户确认自动更新，开始下载新版本");
  emitLocked();
  auto self = shared_from_this();
  updateTask_ = Task::Start(ex_, Background(), "desktop-update-install",
                            [self, ctx = updateCancel_](ContextPtr) { return self->UpdateTask(ctx); });
}

Awaitable<void> controller::UpdateTask(ContextPtr ctx) {
  auto self = shared_from_this();
  // Takes the lock by itself, so it must not be called with the lock held. Lines that come after
  // Close are dropped.
  ProgressCallback progress = [self](const std::string& line) {
    Lock lk(*self);
    if (self->closed_) return;
    self->appendLogLocked(line);
    self->emitLocked();
  };
  Awaitable<Error> apply = runtime_->ApplyUpdate(ctx, std::move(progress));
  auto [ep, err] = co_await asio::co_spawn(ex_, std::move(apply), kUseTuple);
  // Read before the Cancel below, after which every install would look cancelled.
  const bool cancelled = ctx->Done();
  ctx->Cancel();
  EndUpdate(ep ? ExceptionError(ep) : err, cancelled);
}

void controller::EndUpdate(const Error& err, bool cancelled) {
  // Copied under the lock and called after it is released, because the callback may lead back into
  // the controller, for example to Close.
  std::function<void()> applied;
  {
    Lock lk(*this);
    updating_ = false;
    state_.Updating = false;
    updateCancel_.reset();
    if (err || cancelled) {
      // Cancellation outranks the result, so an install that finished after being cancelled does
      // not trigger the restart callback.
      if (cancelled) {
        state_.Update = "更新已取消";
        state_.UpdateError.clear();
      } else {
        state_.Update = "自动更新失败，请前往下载页手动安装最新版本";
        state_.UpdateError = RedactLocked(err.text());
        appendLogLocked("自动更新失败：" + err.text());
      }
      emitLocked();
      return;
    }
    state_.Update = "更新完成，正在重启…";
    state_.UpdateError.clear();
    appendLogLocked("更新完成，正在重启以应用新版本");
    emitLocked();
    applied = onApplied_;
  }
  if (applied) applied();
}

}  // namespace brindlow::desktop
