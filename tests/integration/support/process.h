// A program under test (ryxs, ryxc, haproxy) run as a real process: standard output
// and standard error are collected line by line on a thread of their own, so a test
// can wait for a line, send signals, wait for the exit status and read the process's
// open descriptors. The process is killed and reaped when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindlow::itest {

using namespace std::chrono_literals;

enum class Stream { kOut, kErr };

class Process {
 public:
  // Starts argv[0] (a path) with the arguments. Throws when it cannot be started.
  explicit Process(std::string name, const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // The first line of the stream from index `from` on that contains `text` (or for
  // which `match` holds); nothing when none came within `limit` or the stream ended.
  std::optional<std::string> WaitLine(Stream s, const std::string& text, std::chrono::milliseconds limit = 20s,
                                      std::size_t from = 0);
  std::optional<std::string> WaitLineWhere(Stream s, const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds limit = 20s, std::size_t from = 0);
  // The index of that line instead.
  std::optional<std::size_t> WaitIndex(Stream s, const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds limit = 20s, std::size_t from = 0);
  // Waits until `count` lines of the stream contain `text`.
  bool WaitCount(Stream s, const std::string& text, std::size_t count, std::chrono::milliseconds limit = 20s);
  std::vector<std::string> Lines(Stream s) const;
  std::size_t LineCount(Stream s) const;
  std::size_t Count(Stream s, const std::string& text) const;

  void Signal(int sig) const;
  // The wait status once the process has ended within `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = 20s);
  bool Running();
  // Open descriptors of the running process (/proc/PID/fd).
  std::size_t OpenDescriptors() const;
  // Resident memory of the running process in bytes (/proc/PID/statm).
  std::size_t ResidentBytes() const;

  // The last lines of both streams, for a failure message.
  std::string Tail(std::size_t lines = 60) const;

 private:
  void ReadLoop(int out_fd, int err_fd);
  bool Reap(bool block);

  std::string name_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::optional<int> status_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_, err_;
  bool out_open_ = true, err_open_ = true;
  std::thread reader_;
};

}  // namespace brindlow::itest
