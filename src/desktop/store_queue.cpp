#include "desktop/store_queue.h"

#include <exception>

namespace brindlow::desktop {

void StoreQueue::Submit(std::function<void()> job) {
  std::lock_guard lk(mu_);
  jobs_.push_back(std::move(job));
  if (draining_) return;  // the running drain takes it after the jobs before it
  draining_ = true;
  auto self = shared_from_this();
  drainTask_ = Task::Start(net_.executor(), Background(), "desktop-credential-store",
                           [self](ContextPtr ctx) { return self->Drain(std::move(ctx)); });
}

Awaitable<void> StoreQueue::Drain(ContextPtr) {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lk(mu_);
      if (jobs_.empty()) {
        draining_ = false;
        idle_.notify_all();
        co_return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job that throws is a programming error; it must not stop the jobs after it.
    // The function handed to Blocking only refers to the job, which lives in this
    // frame: Blocking passes its function to co_spawn inside a co_await, and GCC 12
    // destroys such temporaries twice, which only a trivially destructible one survives.
    auto guarded = [&job](const ContextPtr&) {
      try {
        job();
      } catch (const std::exception&) {
      }
    };
    auto run = net_.Blocking(Background(), guarded);
    Error refused = co_await std::move(run);
    // A stopping runtime takes no more pool work; the queued call still has to run so
    // that whoever waits for it is answered.
    if (refused) guarded(Background());
  }
}

bool StoreQueue::WaitIdle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, limit, [&] { return !draining_; });
}

}  // namespace brindlow::desktop
