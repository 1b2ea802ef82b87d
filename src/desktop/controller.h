// The one holder of the desktop's state: runs at most one connection through the
// runtime, remembers or forgets the account, keeps the page's log and publishes
// every change.
//
// Threads: public methods are called from the window's thread, the runtime's status
// and progress callbacks from the network thread. The lock only guards the fields:
// credential-store calls run on the blocking pool (StoreQueue) and the publish
// callback runs after the lock is released, in the order the states were made.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/task.h"
#include "base/time.h"
#include "desktop/binding.h"
#include "desktop/done_signal.h"
#include "desktop/runtime.h"
#include "desktop/store_queue.h"
#include "desktop/view_state.h"

namespace brindlow::desktop {

inline constexpr std::size_t kMaxLogEntries = 200;
// How long quitting waits for the connection, the update probe and pending keyring
// calls before it gives up on them.
inline constexpr std::chrono::seconds kCloseWaitLimit{10};

class controller : public std::enable_shared_from_this<controller> {
  struct Private {};

 public:
  using PublishFn = std::function<void(const viewState&)>;

  controller(Private, std::shared_ptr<desktopRuntime> runtime, std::shared_ptr<credentialStore> store,
             PublishFn publish, NetRuntime& net);

  // Tasks of the controller (connection, update probe and installation) run on the
  // network thread, credential-store calls on its blocking pool. The remembered
  // account is read in the background; a state with it is published when it arrives.
  static std::shared_ptr<controller> New(std::shared_ptr<desktopRuntime> runtime,
                                         std::shared_ptr<credentialStore> store, PublishFn publish, NetRuntime& net);

  Error Login(const std::string& account, const std::string& password, bool remember);
  void Stop();
  // Forgets the account. done receives the outcome once the keyring has answered; it
  // is called on the caller's thread when the logout is refused at once, otherwise
  // on the blocking pool.
  void Logout(ErrorCallback done);
  // Cancels what runs and waits, at most `limit` in all, for the connection, the probe
  // and queued keyring calls; gives whether all of them ended. Not from the network thread.
  bool Close(std::chrono::steady_clock::duration limit = kCloseWaitLimit);
  viewState Snapshot();
  void SetOnApplied(std::function<void()> onApplied);

  // Update operations.
  // Checks at once and then every six hours on `clock` (which must outlive the
  // controller) until Close; a later call replaces the running watch.
  void StartUpdateWatch(Clock& clock);
  void Probe(bool manual);
  void DismissUpdate();
  void UpdateNow();

 private:
  // Holds mu_; on release publishes the states made meanwhile.
  class Lock;

  void appendLogLocked(const std::string& line);
  void clearRuntimeStatusLocked();
  void emitLocked();
  // Every secret this controller has seen replaced in text.
  std::string RedactLocked(std::string_view text) const;
  void RememberSecretLocked(const std::string& secret);
  void PublishPending();

  void StartLoad();
  void EndLoad(const Result<credentials>& loaded);
  void EndCredentialSave(std::uint64_t gen, const ContextPtr& ctx, const Error& err);
  void EndLogout(std::uint64_t gen, const Error& err, const ErrorCallback& done);

  Awaitable<void> Connection(ContextPtr ctx, std::string account, std::string password, std::uint64_t gen,
                             bool remember, DoneSignalPtr done);
  void OnStatus(const ContextPtr& ctx, std::uint64_t gen, bool remember, bool& handled,
                const sub::DesktopStatus& status);
  void EndConnection(const ContextPtr& ctx, std::uint64_t gen, const Error& err, const DoneSignalPtr& done);
  void EndConnectionLocked(const ContextPtr& ctx, std::uint64_t gen, const Error& err);
  Awaitable<void> ProbeTask(ContextPtr ctx, DoneSignalPtr done);
  void EndProbe(const Result<desktopUpdateInfo>& info, const DoneSignalPtr& done);
  void EndProbeLocked(const Result<desktopUpdateInfo>& info);
  Awaitable<void> UpdateTask(ContextPtr ctx);
  Awaitable<void> WatchTask(ContextPtr ctx, Clock* clock);
  void EndUpdate(const Error& err, bool cancelled);

  std::mutex mu_;
  std::shared_ptr<desktopRuntime> runtime_;
  std::shared_ptr<credentialStore> store_;
  viewState state_;
  PublishFn publish_;
  ContextPtr cancel_;  // the running connection's context; its Cancel is the cancel function
  DoneSignalPtr done_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  ContextPtr probeCancel_;
  DoneSignalPtr probeDone_;
  DoneSignalPtr updateStop_;
  ContextPtr watchCancel_;  // ends the update watch
  ContextPtr updateCancel_;
  bool updating_ = false;
  std::deque<std::string> logs_;
  std::string dismissedVersion_;
  std::string account_;
  std::string password_;
  // Passwords seen in this session (remembered and typed), newest last: a line that
  // quotes an earlier one is redacted too.
  std::vector<std::string> secrets_;
  std::function<void()> onApplied_;

  // States made under the lock and not yet handed to publish_, oldest first; the
  // thread that finds nobody publishing hands them on in order.
  std::deque<viewState> outbox_;
  bool publishing_ = false;
  std::condition_variable published_;  // publishing_ became false

  Executor ex_;
  std::shared_ptr<StoreQueue> storeQueue_;
  Task connTask_, probeTask_, updateTask_, watchTask_;
};

// The user's text for a failed update check.
std::string desktopUpdateProbeFailure(const Error& err);

}  // namespace brindlow::desktop
