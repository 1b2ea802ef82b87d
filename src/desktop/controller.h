// The one holder of the desktop's state: runs at most one connection through the
// runtime, remembers or forgets the account, keeps the page's log and publishes
// every change.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "desktop/done_signal.h"
#include "desktop/runtime.h"
#include "desktop/view_state.h"

namespace brindlow::desktop {

inline constexpr std::size_t kMaxLogEntries = 200;

class controller : public std::enable_shared_from_this<controller> {
  struct Private {};

 public:
  using PublishFn = std::function<void(const viewState&)>;

  controller(Private, std::shared_ptr<desktopRuntime> runtime, std::shared_ptr<credentialStore> store,
             PublishFn publish, Executor ex);

  // Tasks of the controller (connection, update probe and installation) run on ex.
  static std::shared_ptr<controller> New(std::shared_ptr<desktopRuntime> runtime,
                                         std::shared_ptr<credentialStore> store, PublishFn publish, Executor ex);

  Error Login(const std::string& account, const std::string& password, bool remember);
  void Stop();
  Error Logout();
  // Cancels what runs and waits for the connection and the probe. Not from the
  // thread that runs ex.
  void Close();
  viewState Snapshot();
  void SetOnApplied(std::function<void()> onApplied);

  // Update operations.
  void Probe(bool manual);
  void DismissUpdate();
  void UpdateNow();

 private:
  void appendLogLocked(const std::string& line, const std::string& secret);
  void clearRuntimeStatusLocked();
  void emitLocked();

  Awaitable<void> connection(ContextPtr ctx, std::string account, std::string password, std::uint64_t gen,
                             bool remember, DoneSignalPtr done);
  void onStatus(const ContextPtr& ctx, std::uint64_t gen, bool remember, bool& handled,
                const sub::DesktopStatus& status);
  void endConnection(const ContextPtr& ctx, const std::string& pwd, std::uint64_t gen, const Error& err,
                     const DoneSignalPtr& done);
  Awaitable<void> probeTask(ContextPtr ctx, DoneSignalPtr done);
  void endProbe(const Result<desktopUpdateInfo>& info, const DoneSignalPtr& done);
  Awaitable<void> updateTask(ContextPtr ctx);
  void endUpdate(const Error& err, bool cancelled);

  std::mutex mu;
  std::shared_ptr<desktopRuntime> runtime;
  std::shared_ptr<credentialStore> store;
  viewState state;
  PublishFn publish;
  ContextPtr cancel;  // the running connection's context; its Cancel is the cancel function
  DoneSignalPtr done;
  std::uint64_t generation = 0;
  bool closed = false;
  ContextPtr probeCancel;
  DoneSignalPtr probeDone;
  DoneSignalPtr updateStop;
  ContextPtr updateCancel;
  bool updating = false;
  std::deque<std::string> logs;
  std::string dismissedVersion;
  std::string account;
  std::string password;
  std::function<void()> onApplied;

  Executor ex_;
  Task connTask_, probeTask_, updateTask_;
};

// The user's text for a failed update check.
std::string desktopUpdateProbeFailure(const Error& err);

}  // namespace brindlow::desktop
