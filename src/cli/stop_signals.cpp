/*
 * Turns SIGINT and SIGTERM into readable events on a descriptor, and waits on several descriptors
 * with an optional deadline. The signals are blocked first, then read one at a time, and the old
 * mask returns on destruction.
 */
#include "cli/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace brindlow::cli {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) ::close(fd_);
  // A signal still pending takes its ordinary effect once this unblocks it.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int StopSignals::Take() const {
  signalfd_siginfo info{};
  if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

std::vector<bool> WaitReadable(const std::vector<int>& fds,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The clamp matters because a negative timeout makes poll wait forever; a passed deadline
      // gives 0, one immediate check.
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int n = ::poll(p.data(), p.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    std::vector<bool> ready(fds.size(), false);
    // Errors and hang-ups count as readable, so the caller's read reports them. On timeout every
    // entry stays false.
    for (std::size_t i = 0; n > 0 && i < p.size(); ++i) ready[i] = (p[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return ready;
  }
}

}  // namespace brindlow::cli
