/*
 * Starts a program, collects its standard output and standard error as lines, and lets a test wait
 * for lines or for the exit. A reader thread runs ReadLoop() and appends to out_ and err_ under
 * mu_, waking the waiting methods through cv_. The exit is followed separately: Reap() fetches the
 * wait status once and keeps it in status_, which the reader does not touch. The destructor kills
 * a program still running, reaps it and then stops the reader.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "support/proc_usage.h"

extern char** environ;

namespace brindlow::itest {

namespace {

// Gives a descriptor that becomes readable when the process ends, so WaitExit can poll it with a
// time limit.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Process::Process(std::string name, const std::vector<std::string>& argv) : name_(std::move(name)) {
  if (!std::filesystem::exists(argv.at(0))) throw std::runtime_error(name_ + ": program " + argv[0] + " is missing");
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other programs the test starts. An inherited write end
  // would hold back the end of the output after this program has gone.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made by dup2 do not carry close-on-exec, so the program keeps just these two.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The test runner may block or ignore signals; the program gets the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The pointers refer to the strings in argv, which outlive the spawn call; the list must end
  // with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Returns the error number itself and does not report through errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  pidfd_ = PidfdOpen(pid_);
  reader_ = std::thread([this, o = out[0], e = err[0]] { ReadLoop(o, e); });
}

Process::~Process() {
  // A status already fetched means the pid may belong to another process by now, so it must not be
  // killed.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  // Wakes the reader even if a descendant of the program still holds the output pipes open, in
  // which case their end would not come and the join would hang.
  const char x = 0;
  (void)!::write(stop_pipe_[1], &x, 1);
  if (reader_.joinable()) reader_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Runs on the reader thread until both streams have ended or the stop pipe has data. It owns the
// two descriptors and closes them.
void Process::ReadLoop(int out_fd, int err_fd) {
  std::string pending[2];
  int fds[2] = {out_fd, err_fd};
  // Moves complete lines out of pending and keeps the rest: "ab\ncd" adds "ab" and leaves "cd",
  // which is joined with the next read or, at the end of the stream, added as a last line without
  // a line end.
  auto flush_lines = [&](int i, bool at_end) {
    std::lock_guard lock(mu_);
    auto& lines = i == 0 ? out_ : err_;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending[i].find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(pending[i].substr(start, nl - start));
    pending[i].erase(0, start);
    if (at_end) {
      if (!pending[i].empty()) lines.push_back(std::exchange(pending[i], std::string()));
      (i == 0 ? out_open_ : err_open_) = false;
    }
    // Also notifies when no line was added, because waiters need to learn that the stream has
    // closed.
    cv_.notify_all();
  };
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll ignores a negative descriptor, so a stream that has ended drops out while the other
    // goes on.
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buf[16384];
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of stream and a read error are treated alike: the stream is closed and its last
      // partial line kept.
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        flush_lines(i, true);
        continue;
      }
      pending[i].append(buf, static_cast<std::size_t>(n));
      flush_lines(i, false);
    }
    // Checked after the reads, so output that was ready in the same round is still taken.
    if (p[2].revents != 0) break;
  }
  // Reached with open streams after a stop or a failed poll; marking them closed releases anyone
  // waiting for lines.
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) {
      ::close(fds[i]);
      flush_lines(i, true);
    }
  }
}

// Returns the index of the first matching line at or after from, counting lines already there.
// match is called with mu_ held.
std::optional<std::size_t> Process::WaitIndex(Stream s, const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds limit, std::size_t from) {
  std::unique_lock lock(mu_);
  const auto& lines = s == Stream::kOut ? out_ : err_;
  // A reference, because the reader changes the flag while the wait below has released the lock.
  const bool& open = s == Stream::kOut ? out_open_ : err_open_;
  // Kept across wakeups, so each line is tested only once.
  std::size_t next = from;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; next < lines.size(); ++next) {
      if (match(lines[next])) return next;
    }
    // After the stream has closed no line can come, so the wait ends without using up the limit.
    if (!open) return std::nullopt;
    // A timeout ends the wait only if no untested line is left; one that arrived right at the
    // deadline is still looked at.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines.size()) return std::nullopt;
  }
}

std::optional<std::string> Process::WaitLineWhere(Stream s, const std::function<bool(const std::string&)>& match,
                                                  std::chrono::milliseconds limit, std::size_t from) {
  auto at = WaitIndex(s, match, limit, from);
  if (!at) return std::nullopt;
  // WaitIndex has released the lock by now, but the index still holds since lines are only
  // appended.
  std::lock_guard lock(mu_);
  return (s == Stream::kOut ? out_ : err_)[*at];
}

std::optional<std::string> Process::WaitLine(Stream s, const std::string& text, std::chrono::milliseconds limit,
                                             std::size_t from) {
  return WaitLineWhere(s, [&](const std::string& l) { return l.find(text) != std::string::npos; }, limit, from);
}

bool Process::WaitCount(Stream s, const std::string& text, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const auto& lines = s == Stream::kOut ? out_ : err_;
  const bool& open = s == Stream::kOut ? out_open_ : err_open_;
  auto enough = [&] {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n >= count;
  };
  // A closed stream ends the wait early, so the count is checked again to decide the result. Lines
  // are counted, not occurrences: a line holding the text twice counts once.
  return cv_.wait_for(lock, limit, [&] { return enough() || !open; }) && enough();
}

std::vector<std::string> Process::Lines(Stream s) const {
  std::lock_guard lock(mu_);
  return s == Stream::kOut ? out_ : err_;
}

std::size_t Process::LineCount(Stream s) const {
  std::lock_guard lock(mu_);
  return (s == Stream::kOut ? out_ : err_).size();
}

std::size_t Process::Count(Stream s, const std::string& text) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& l : s == Stream::kOut ? out_ : err_) n += l.find(text) != std::string::npos;
  return n;
}

void Process::Signal(int sig) const {
  // After reaping, the system may give the pid to another process, so nothing is sent.
  if (!status_) ::kill(pid_, sig);
}

// Returns whether the status is known. A child can be waited for successfully only once, so the
// result is stored and later calls return from it.
bool Process::Reap(bool block) {
  if (status_) return true;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = st;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// Gives the raw wait status, to be read with WIFEXITED and WEXITSTATUS, or nothing if the program
// is still running at the limit. It does not stop the program.
std::optional<int> Process::WaitExit(std::chrono::milliseconds limit) {
  if (Reap(false)) return status_;
  pollfd p{pidfd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew in each round, so interrupted polls do not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) return Reap(true) ? status_ : std::nullopt;
    break;
  }
  // One last look catches an exit right at the limit, and also one that poll could not report
  // because no pidfd was available.
  return Reap(false) ? status_ : std::nullopt;
}

// Not a pure query: it reaps a program that has ended and stores its status.
bool Process::Running() { return !Reap(false); }

std::size_t Process::OpenDescriptors() const { return test::OpenDescriptors(std::to_string(pid_)); }

std::size_t Process::ResidentBytes() const { return test::ResidentBytes(std::to_string(pid_)); }

std::string Process::Tail(std::size_t count) const {
  std::lock_guard lock(mu_);
  std::string out = "---- " + name_ + " (pid " + std::to_string(pid_) + ")\n";
  for (const auto* lines : {&out_, &err_}) {
    out += lines == &out_ ? "-- stdout\n" : "-- stderr\n";
    // The limit holds for each stream: with 120 lines and a count of 50, output starts at index
    // 70.
    const std::size_t start = lines->size() > count ? lines->size() - count : 0;
    for (std::size_t i = start; i < lines->size(); ++i) out += (*lines)[i] + "\n";
  }
  return out;
}

}  // namespace brindlow::itest
