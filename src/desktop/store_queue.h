// Calls into the credential store, one at a time and in the order given, on the
// network runtime's blocking pool. The system keyring may take seconds (a locked
// collection, a slow session bus), so no call ever runs on the window's thread, the
// network thread or under the controller's lock; and a save queued before a delete
// always reaches the keyring first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/runtime.h"
#include "base/task.h"

namespace brindlow::desktop {

class StoreQueue : public std::enable_shared_from_this<StoreQueue> {
 public:
  explicit StoreQueue(NetRuntime& net) : net_(net) {}

  // Queues job; it runs on the blocking pool after every job queued before it. The
  // job hands its own result on (it may take the controller's lock, briefly).
  void Submit(std::function<void()> job);

  // Waits until every queued job has run, or until the limit; gives whether they have.
  bool WaitIdle(std::chrono::steady_clock::duration limit);

 private:
  Awaitable<void> Drain(ContextPtr ctx);

  NetRuntime& net_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool draining_ = false;
  Task drainTask_;
};

}  // namespace brindlow::desktop
