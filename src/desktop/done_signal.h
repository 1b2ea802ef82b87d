// A signal channel that is closed once and can be waited for from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace brindlow::desktop {

class DoneSignal {
 public:
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }
  bool WaitFor(std::chrono::milliseconds d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

using DoneSignalPtr = std::shared_ptr<DoneSignal>;

}  // namespace brindlow::desktop
