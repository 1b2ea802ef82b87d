/*
 * Runs a program on a pseudo-terminal, as if a person sat at it. No thread collects the output
 * here: it moves into screen_ when ReadSome runs, as it does inside WaitFor and WaitExit, so a
 * program that prints a lot may block until one of them is called. status_ is set once the process
 * has been reaped, and the destructor uses it to decide whether there is still something to kill.
 */
#include "support/terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace brindlow::itest {

// argv[0] must be a path, as execve does not search PATH. A name in both unset and set ends up
// set.
Terminal::Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& unset,
                   const std::map<std::string, std::string>& set) {
  // Everything the child needs is made here: after fork only async-signal-safe calls
  // are allowed, and other threads of the test may hold the allocator's lock.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that set replaces are dropped, so the child never gets the same name twice
    // from the two sources.
    bool drop = set.count(name) != 0;
    for (const auto& u : unset) drop = drop || u == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers go into the strings of env, which must not grow or change from here on.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    // A blocked signal mask and ignored signals survive execve, so both are reset; otherwise the
    // program might not react to Ctrl-C. A failed execve shows up as exit status 127.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) ::signal(s, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

Terminal::~Terminal() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) ::close(master_);
}

Terminal::Read Terminal::ReadSome(std::chrono::milliseconds limit) {
  pollfd p{master_, POLLIN, 0};
  // Clamped because poll takes a negative time-out as no limit.
  int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, limit.count())));
  if (n == 0) return Read::kTimeout;
  if (n < 0) return errno == EINTR ? Read::kTimeout : Read::kEnd;
  char buf[4096];
  ssize_t got = ::read(master_, buf, sizeof buf);
  if (got <= 0) return Read::kEnd;  // EIO once the program's side is closed
  screen_.append(buf, static_cast<std::size_t>(got));
  return Read::kData;
}

namespace {

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point until) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
}

}  // namespace

// Searches all of screen_, so text shown before the call counts too. Escape sequences are kept,
// and colour codes inside a phrase prevent a match.
bool Terminal::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (screen_.find(text) == std::string::npos) {
    if (Left(until).count() <= 0) return false;
    if (ReadSome(Left(until)) == Read::kEnd) return false;
  }
  return true;
}

void Terminal::Type(const std::string& keys) {
  std::size_t done = 0;
  while (done < keys.size()) {
    ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reading to the end comes first, since a program blocked on a full terminal would never exit. The
// result is the raw wait status: exit code 1 is 256.
std::optional<int> Terminal::WaitExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The output ends when the program has closed the terminal, that is when it ends.
  for (;;) {
    if (Left(until).count() <= 0) return std::nullopt;
    if (ReadSome(Left(until)) == Read::kEnd) break;
  }
  // The terminal can close slightly before the process can be reaped, so the rest of the limit is
  // spent waiting on the pidfd.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, Left(until).count())));
    ::close(pidfd);
  }
  int st = 0;
  // WNOHANG keeps the limit; a process still running gives nothing, and a later call can try
  // again.
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
  status_ = st;
  return status_;
}

}  // namespace brindlow::itest
