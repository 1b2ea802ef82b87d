#include "desktop/controller.h"

#include <chrono>
#include <optional>
#include <utility>

namespace brindlow::desktop {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(20);
constexpr const char* kChecking = "正在检查更新…";

// A runtime that throws is a programming error; it still must end the task in order.
Error exceptionError(const std::exception_ptr& ep) {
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
Awaitable<std::optional<Result<desktopUpdateInfo>>> optionalProbe(std::shared_ptr<desktopRuntime> rt, ContextPtr ctx) {
  Awaitable<Result<desktopUpdateInfo>> probe = rt->Probe(std::move(ctx));
  Result<desktopUpdateInfo> r = co_await std::move(probe);
  co_return std::optional<Result<desktopUpdateInfo>>(std::move(r));
}

bool isUp(const std::string& phase) {
  return phase == "connecting" || phase == "connected" || phase == "degraded";
}

}  // namespace

controller::controller(Private, std::shared_ptr<desktopRuntime> rt, std::shared_ptr<credentialStore> st,
                       PublishFn pub, Executor ex)
    : runtime(std::move(rt)), store(std::move(st)), publish(std::move(pub)), ex_(std::move(ex)) {
  state.Phase = "idle";
  state.Version = desktopVersionLabel(BRINDLOW_CLIENT_VERSION);
  state.Message = "登录后启动连接";
  state.Update = "准备检查更新…";
  if (store) {
    auto loaded = store->Load();
    if (loaded) {
      account = loaded->Account;
      password = loaded->Password;
      state.Account = account;
      state.Remember = true;
    }
  }
}

std::shared_ptr<controller> controller::New(std::shared_ptr<desktopRuntime> runtime,
                                            std::shared_ptr<credentialStore> store, PublishFn publish, Executor ex) {
  return std::make_shared<controller>(Private{}, std::move(runtime), std::move(store), std::move(publish),
                                      std::move(ex));
}

void controller::appendLogLocked(const std::string& line, const std::string& secret) {
  if (line.empty()) return;
  logs.push_back(redactSecrets(line, secret));
  while (logs.size() > kMaxLogEntries) logs.pop_front();
}

void controller::clearRuntimeStatusLocked() {
  state.Configured = false;
  state.Nodes.clear();
  state.Tunnels.clear();
}

void controller::emitLocked() {
  state.Logs.assign(logs.begin(), logs.end());
  if (publish) publish(viewState(state));
}

Error controller::Login(const std::string& accountIn, const std::string& passwordIn, bool remember) {
  std::lock_guard lk(mu);
  if (closed) return Error::New("客户端正在退出");
  if (cancel) return Error::New("连接正在运行，请先停止");
  std::string acc = trimSpace(accountIn);
  std::string pwd = passwordIn;
  if (pwd.empty() && remember && acc == account) pwd = password;
  if (acc.empty() || pwd.empty()) return Error::New("请输入账号和密码");

  const std::uint64_t gen = ++generation;
  cancel = WithCancel(Background());
  done = std::make_shared<DoneSignal>();
  account = acc;
  password = pwd;
  state.Account = acc;
  state.Remember = remember;
  state.Phase = "authenticating";
  state.Message = "正在验证账号…";
  clearRuntimeStatusLocked();
  logs.clear();
  emitLocked();

  auto self = shared_from_this();
  // The task itself is not cancelled with the connection: Run sees the cancellation
  // through its context and winds down on its own (graceful closes take time), and the
  // task must always get to its end to close `done`.
  connTask_ = Task::Start(ex_, Background(), "desktop-connection",
                          [self, ctx = cancel, acc, pwd, gen, remember, d = done](ContextPtr) -> Awaitable<void> {
                            return self->connection(ctx, acc, pwd, gen, remember, d);
                          });
  return {};
}

// The coroutines below only await and hand over to plain functions. Every operand of a
// co_await is a named local: GCC 12 destroys temporaries of a co_await expression (such
// as a lambda passed in place) twice.
Awaitable<void> controller::connection(ContextPtr ctx, std::string acc, std::string pwd, std::uint64_t gen,
                                       bool remember, DoneSignalPtr doneSig) {
  // Whether the credentials were saved or deleted for this connection; only touched
  // under the lock.
  auto handled = std::make_shared<bool>(false);
  auto self = shared_from_this();
  StatusCallback onStatusCb = [self, ctx, gen, remember, handled](const sub::DesktopStatus& s) {
    self->onStatus(ctx, gen, remember, *handled, s);
  };
  Awaitable<Error> run = runtime->Run(ctx, acc, pwd, std::move(onStatusCb));
  auto [ep, err] = co_await asio::co_spawn(ex_, std::move(run), kUseTuple);
  endConnection(ctx, pwd, gen, ep ? exceptionError(ep) : err, doneSig);
}

void controller::endConnection(const ContextPtr& ctx, const std::string& pwd, std::uint64_t gen, const Error& err,
                               const DoneSignalPtr& doneSig) {
  std::lock_guard lk(mu);
  doneSig->Close();
  if (gen != generation) return;  // a newer connection owns the state
  cancel.reset();
  if (ctx->Done()) {
    state.Phase = "stopped";
    state.Message = "连接已停止";
  } else if (err) {
    state.Phase = "error";
    state.Message = "连接失败：" + redactSecrets(err.text(), pwd);
  } else {
    state.Phase = "stopped";
    state.Message = "连接已结束";
  }
  clearRuntimeStatusLocked();
  appendLogLocked(state.Message, pwd);
  emitLocked();
}

void controller::onStatus(const ContextPtr& ctx, std::uint64_t gen, bool remember, bool& handled,
                          const sub::DesktopStatus& status) {
  std::lock_guard lk(mu);
  if (gen != generation || ctx->Done()) return;
  std::string phase = state.Phase, message = state.Message;
  if (!status.State.empty()) std::tie(phase, message) = desktopPhase(status);
  if (!handled && isUp(phase)) {
    handled = true;
    Error err = remember ? (store ? store->Save({account, password}) : Error{})
                         : (store ? store->Delete() : Error{});
    if (err) {
      state.Remember = false;
      message = "连接已启动，但系统钥匙串保存失败；本次凭据不会被持久记住";
    }
  }
  appendLogLocked(status.Log, password);
  if (!status.State.empty()) {
    state.Configured = state.Configured || isUp(phase);
    state.Phase = phase;
    state.Message = redactSecrets(message, password);
  }
  if (status.Nodes) state.Nodes = *status.Nodes;
  if (status.TunnelStates) state.Tunnels = *status.TunnelStates;
  emitLocked();
}

void controller::Stop() {
  std::lock_guard lk(mu);
  if (!cancel) return;
  state.Phase = "stopping";
  state.Message = "正在停止连接…";
  cancel->Cancel();
  emitLocked();
}

Error controller::Logout() {
  std::lock_guard lk(mu);
  if (cancel) return Error::New("请先停止连接，再退出账号");
  if (store) {
    if (Error err = store->Delete()) return Error::WithCause("无法清除系统钥匙串，请重试", err);
  }
  account.clear();
  password.clear();
  state.Account.clear();
  state.Remember = false;
  state.Phase = "idle";
  state.Message = "已退出账号";
  clearRuntimeStatusLocked();
  emitLocked();
  return {};
}

void controller::Close() {
  DoneSignalPtr connDone, probeWait;
  {
    std::lock_guard lk(mu);
    closed = true;
    if (updateStop) {
      updateStop->Close();
      updateStop.reset();
    }
    if (updateCancel) updateCancel->Cancel();
    if (cancel) {
      cancel->Cancel();
      connDone = done;
    }
    if (probeCancel) {
      probeCancel->Cancel();
      probeWait = probeDone;
    }
  }
  if (connDone) connDone->Wait();
  if (probeWait) probeWait->Wait();
}

viewState controller::Snapshot() {
  std::lock_guard lk(mu);
  viewState copy = state;
  copy.Logs.assign(logs.begin(), logs.end());
  return copy;
}

void controller::SetOnApplied(std::function<void()> fn) {
  std::lock_guard lk(mu);
  onApplied = std::move(fn);
}

// ---------------------------------------------------------------- updates

std::string desktopUpdateProbeFailure(const Error& err) {
  if (err.Is(errkind::kDeadlineExceeded)) return "更新检查超时，请检查网络后重试";
  if (err.Is(errkind::kCanceled)) return "更新检查已取消，请稍后重试";
  if (err.text().find("update public key is invalid") != std::string::npos)
    return "本地预览未配置有效更新公钥，自动更新检查不可用";
  return "更新检查失败，请检查网络后重试";
}

void controller::Probe(bool /*manual*/) {
  std::lock_guard lk(mu);
  if (closed || state.Update == kChecking) return;
  state.Update = kChecking;
  auto ctx = Context::WithTimeout(Background(), kProbeTimeout, ex_);
  probeCancel = ctx;
  probeDone = std::make_shared<DoneSignal>();
  emitLocked();
  auto self = shared_from_this();
  probeTask_ = Task::Start(ex_, Background(), "desktop-update-probe", [self, ctx, d = probeDone](ContextPtr) {
    return self->probeTask(ctx, d);
  });
}

Awaitable<void> controller::probeTask(ContextPtr ctx, DoneSignalPtr doneSig) {
  // Result has no empty state, which co_spawn needs for its value; carry it in an optional.
  Awaitable<std::optional<Result<desktopUpdateInfo>>> probe = optionalProbe(runtime, ctx);
  auto [ep, info] = co_await asio::co_spawn(ex_, std::move(probe), kUseTuple);
  endProbe(ep || !info ? Result<desktopUpdateInfo>(exceptionError(ep)) : std::move(*info), doneSig);
  ctx->Cancel();
}

void controller::endProbe(const Result<desktopUpdateInfo>& info, const DoneSignalPtr& doneSig) {
  std::lock_guard lk(mu);
  doneSig->Close();
  probeCancel.reset();
  if (closed) return;
  std::string text = info ? info->Message : desktopUpdateProbeFailure(info.error());
  state.Update = text;
  state.UpdateError = info ? "" : text;
  if (info && !info->Version.empty() && info->Version != dismissedVersion) {
    state.UpdateVersion = info->Version;
    appendLogLocked("发现新版本 " + info->Version + "，请前往下载页更新", password);
  }
  emitLocked();
}

void controller::DismissUpdate() {
  std::lock_guard lk(mu);
  if (!state.UpdateVersion.empty()) {
    dismissedVersion = state.UpdateVersion;
    state.UpdateVersion.clear();
  }
  state.UpdateError.clear();
  emitLocked();
}

void controller::UpdateNow() {
  std::lock_guard lk(mu);
  if (closed || updating) return;
  updating = true;
  state.Updating = true;
  state.Update = "正在下载并安装更新…";
  state.UpdateError.clear();
  updateCancel = WithCancel(Background());
  appendLogLocked("用户确认自动更新，开始下载新版本", password);
  emitLocked();
  auto self = shared_from_this();
  updateTask_ = Task::Start(ex_, Background(), "desktop-update-install",
                            [self, ctx = updateCancel](ContextPtr) { return self->updateTask(ctx); });
}

Awaitable<void> controller::updateTask(ContextPtr ctx) {
  auto self = shared_from_this();
  ProgressCallback progress = [self](const std::string& line) {
    std::lock_guard lk(self->mu);
    if (self->closed) return;
    self->appendLogLocked(line, self->password);
    self->emitLocked();
  };
  Awaitable<Error> apply = runtime->ApplyUpdate(ctx, std::move(progress));
  auto [ep, err] = co_await asio::co_spawn(ex_, std::move(apply), kUseTuple);
  const bool cancelled = ctx->Done();
  ctx->Cancel();
  endUpdate(ep ? exceptionError(ep) : err, cancelled);
}

void controller::endUpdate(const Error& err, bool cancelled) {
  std::function<void()> applied;
  {
    std::lock_guard lk(mu);
    updating = false;
    state.Updating = false;
    updateCancel.reset();
    if (err || cancelled) {
      if (cancelled) {
        state.Update = "更新已取消";
        state.UpdateError.clear();
      } else {
        state.Update = "自动更新失败，请前往下载页手动安装最新版本";
        state.UpdateError = redactSecrets(err.text(), password);
        appendLogLocked("自动更新失败：" + err.text(), password);
      }
      emitLocked();
      return;
    }
    state.Update = "更新完成，正在重启…";
    state.UpdateError.clear();
    appendLogLocked("更新完成，正在重启以应用新版本", password);
    emitLocked();
    applied = onApplied;
  }
  if (applied) applied();
}

}  // namespace brindlow::desktop
