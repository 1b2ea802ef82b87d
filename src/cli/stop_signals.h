// How a command-line program learns that it should stop: SIGINT and SIGTERM arrive through a
// descriptor that the main thread waits on together with its own events.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <vector>

namespace brindlow::cli {

// Blocks SIGINT and SIGTERM in this thread and in every thread started after it,
// and delivers them through a descriptor instead. Make it before any thread exists,
// so that none of them takes the signals.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Negative when the descriptor could not be made (errno tells why).
  int fd() const { return fd_; }
  // Takes one pending signal; 0 when none.
  int Take() const;

 private:
  sigset_t set_{};
  sigset_t old_{};
  int fd_ = -1;
};

// Waits until one of the descriptors is readable or the deadline passes (none: no
// deadline). Returns the readable mask per descriptor.
std::vector<bool> WaitReadable(const std::vector<int>& fds,
                               std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace brindlow::cli
