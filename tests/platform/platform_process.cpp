/*
 * Starts the platform program with posix_spawn and follows it through a pipe, a file and signals.
 * RunToEnd blocks until a short run is over; a PlatformProcess holds a long one, whose output
 * flows from the pipe into pending_ and, once a line is complete, into stdout_seen_. WaitEvent and
 * StopWith both take their lines through ReadLine, so each line is handed out once, and AllOutput
 * puts the two buffers and the stderr file back together.
 */
#include "platform_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace brindlow::platform::test {

namespace {

// The test's environment with `extra` laid over it (PLATFORM_PASSWORD removed unless given).
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Keys that `extra` sets are skipped here, so the child gets one entry for each of them and
    // not the inherited value as well.
    const std::string key = kv.substr(0, kv.find('='));
    if (key == "PLATFORM_PASSWORD" || extra.count(key) != 0) continue;
    out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int out_fd,
            int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A descriptor of -1 leaves the child with the test's own stream, as RunToEnd asks for both. The
  // copies made by dup2 do not inherit O_CLOEXEC, so they survive the exec while the originals
  // close.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
  std::vector<std::string> argv_s = {BRINDLOW_PLATFORM_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_s, so it must be complete before they are taken and must live
  // until posix_spawn returns; the same holds for env_s.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = Environment(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, BRINDLOW_PLATFORM_PATH, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " BRINDLOW_PLATFORM_PATH);
  return pid;
}

}  // namespace

int RunToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  const pid_t pid = Spawn(args, env, -1, -1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PlatformProcess::PlatformProcess(const std::vector<std::string>& args, const std::string& stderr_file,
                                 const std::map<std::string, std::string>& env)
    : stderr_file_(stderr_file) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) throw std::runtime_error("cannot open " + stderr_file);
  // The test's copy of the write end has to be closed after this, or ReadLine would never see the
  // end of the output when the child exits.
  pid_ = Spawn(args, env, out[1], err);
  ::close(out[1]);
  ::close(err);
  out_ = out[0];
}

PlatformProcess::~PlatformProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
}

std::string PlatformProcess::ReadLine(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered lines are served before the clock is looked at. A line cut off by the time limit
    // stays in pending_ for the next call.
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      stdout_seen_ += line + "\n";
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char b[4096];
    const ssize_t n = ::read(out_, b, sizeof b);
    if (n <= 0) return "";
    pending_.append(b, static_cast<std::size_t>(n));
  }
}

std::string PlatformProcess::WaitEvent(const std::string& event, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string needle = "\"event\":\"" + event + "\"";
  while (std::chrono::steady_clock::now() < deadline) {
    // Rounded up because ReadLine takes whole seconds: 400 ms left becomes 1 s, where truncation
    // would give 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    std::string line = ReadLine(left);
    if (line.empty()) return "";
    if (line.find(needle) != std::string::npos) return line;
  }
  return "";
}

int PlatformProcess::StopWith(int sig) {
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Keeps the destructor from signalling again: the child is reaped, and its pid may belong to
  // another process.
  pid_ = -1;
  // Whatever it printed while stopping counts too.
  for (std::string line = ReadLine(std::chrono::seconds(1)); !line.empty(); line = ReadLine(std::chrono::seconds(1))) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PlatformProcess::AllOutput() {
  std::ifstream in(stderr_file_);
  std::stringstream err;
  err << in.rdbuf();
  return stdout_seen_ + pending_ + err.str();
}

}  // namespace brindlow::platform::test
