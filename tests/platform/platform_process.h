// The brindlow-platform program run by a test: its standard output read line by
// line (with a time limit), its standard error kept in a file, every line it
// printed remembered so a test can check what it gave away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace brindlow::platform::test {

// Runs the program to its end (for add-account, set-tunnels); the exit status.
int RunToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

class PlatformProcess {
 public:
  PlatformProcess(const std::vector<std::string>& args, const std::string& stderr_file,
                  const std::map<std::string, std::string>& env = {});
  ~PlatformProcess();
  PlatformProcess(const PlatformProcess&) = delete;
  PlatformProcess& operator=(const PlatformProcess&) = delete;

  // The next line of standard output; "" at its end or when none came within `limit`.
  std::string ReadLine(std::chrono::seconds limit = std::chrono::seconds(20));
  // The next line whose "event" is `event` (others are skipped but remembered).
  std::string WaitEvent(const std::string& event, std::chrono::seconds limit = std::chrono::seconds(20));
  // Sends sig, waits, and returns the exit status (-1 when it did not exit normally).
  int StopWith(int sig);
  // Everything printed so far: standard output and standard error.
  std::string AllOutput();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string stdout_seen_;
  std::string stderr_file_;
};

}  // namespace brindlow::platform::test
