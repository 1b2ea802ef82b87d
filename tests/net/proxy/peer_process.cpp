#include "peer_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brindlow::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PeerDir::PeerDir() {
  std::string tmpl = (fs::temp_directory_path() / "brindlow-proxy-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Peers that drop privileges (squid runs as "proxy") still write their logs here.
  fs::permissions(path_, fs::perms::all);
}

PeerDir::~PeerDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string PeerDir::Write(const std::string& name, const std::string& text) const {
  const fs::path p = path_ / name;
  std::ofstream(p) << text;
  return p.string();
}

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

PeerProcess::PeerProcess(std::vector<std::string> argv, std::string log_file) : log_file_(std::move(log_file)) {
  if (argv.empty() || argv[0].empty()) throw std::runtime_error("peer program not found: run scripts/install-deps");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

bool PeerProcess::Exited() {
  if (reaped_) return true;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0) return;
  // The whole group: dante and squid run helper processes of their own.
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!Exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ::kill(-pid_, SIGKILL);
  if (!reaped_) ::waitpid(pid_, &status_, 0);
}

std::string PeerProcess::Log() const {
  std::ifstream in(log_file_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string PeerProcess::WaitListening(std::uint16_t port, std::chrono::seconds limit) {
  // A daemon says it is ready only in its log, in its own words; a successful
  // connection is the one sign every peer gives.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exited()) return "peer exited early (status " + std::to_string(status_) + "):\n" + Log();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return "";
    std::this_thread::sleep_for(20ms);
  }
  return "peer did not listen on port " + std::to_string(port) + ":\n" + Log();
}

CommandResult RunCommand(const std::string& command, const std::string& input) {
  CommandResult r;
  std::string cmd = command + " 2>&1";
  std::string in_file;
  if (!input.empty()) {
    char tmpl[] = "/tmp/brindlow-input-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return r;
    std::size_t off = 0;
    while (off < input.size()) {
      const auto n = ::write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    in_file = tmpl;
    cmd += " < " + in_file;
  }
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  if (!in_file.empty()) ::unlink(in_file.c_str());
  return r;
}

}  // namespace brindlow::test
