// Third-party peers (proxies, PROXY-header readers) started by a test in the
// foreground with their own throw-away configuration, and stopped at its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brindlow::test {

// A directory for a peer's configuration and logs, open to peers that drop
// privileges, removed with everything in it when the object goes.
class PeerDir {
 public:
  PeerDir();
  ~PeerDir();
  PeerDir(const PeerDir&) = delete;
  PeerDir& operator=(const PeerDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// A loopback TCP port nobody listened on a moment ago.
std::uint16_t FreePort();

class PeerProcess {
 public:
  // Starts argv[0] (an absolute path) in its own process group, output to log_file.
  PeerProcess(std::vector<std::string> argv, std::string log_file);
  ~PeerProcess();  // SIGTERM to the group, SIGKILL when it lingers
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Empty when the peer accepts TCP connections on 127.0.0.1:port within `limit`,
  // else what went wrong with the tail of its log.
  std::string WaitListening(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(20));
  std::string Log() const;

 private:
  bool Exited();
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string log_file_;
};

// Runs a command through the shell and returns its exit status and output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult RunCommand(const std::string& command, const std::string& input = "");

}  // namespace brindlow::test
