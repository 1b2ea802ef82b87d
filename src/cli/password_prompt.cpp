/*
 * Reads a password line from the terminal with echo switched off by a scoped guard, so every
 * return after its construction puts the saved settings back. Waiting covers both the terminal and
 * an optional stop descriptor, which lets a stop signal end the prompt without a line being typed.
 */
#include "cli/password_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cli/stop_signals.h"

namespace brindlow::cli {

namespace {

// Echo off for as long as it lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter key still moves to a new line
    // TCSAFLUSH discards input not yet read, so keys typed before the prompt do not become part of
    // the password.
    ok_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    // Settings are restored only if they were changed; after a failed tcgetattr `saved_` holds
    // nothing worth writing back.
    if (ok_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
};

void WriteAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

PromptResult PromptPassword(const std::string& prompt, int stop_fd) {
  if (::isatty(STDIN_FILENO) == 0) return {PromptOutcome::kNoTerminal, {}};
  EchoOff quiet(STDIN_FILENO);
  if (!quiet.ok()) return {PromptOutcome::kFailed, {}};
  WriteAll(STDERR_FILENO, prompt);

  std::string line;
  std::vector<int> fds{STDIN_FILENO};
  if (stop_fd >= 0) fds.push_back(stop_fd);
  for (;;) {
    auto ready = WaitReadable(fds, std::nullopt);
    // The stop descriptor is looked at first, so it wins when a line is ready at the same moment.
    if (fds.size() > 1 && ready[1]) {
      WriteAll(STDERR_FILENO, "\n");
      return {PromptOutcome::kInterrupted, {}};
    }
    if (!ready[0]) continue;
    char buf[256];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {PromptOutcome::kFailed, {}};
    if (n == 0) break;  // end of input: what was typed so far
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {PromptOutcome::kRead, std::move(line)};
      }
      // Bytes past the limit are still read but dropped, so the loop goes on to the line end
      // instead of leaving the rest for the next reader.
      if (line.size() < kMaxPasswordBytes) line.push_back(buf[i]);
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {PromptOutcome::kRead, std::move(line)};
}

}  // namespace brindlow::cli
