// The daily rotating log file of the process logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "base/time.h"

namespace brindlow::log {

class RotatingFile : public Sink, public std::enable_shared_from_this<RotatingFile> {
 public:
  // max_days > 0: backups older than that many days are deleted at each rotation.
  RotatingFile(std::string path, int max_days, Clock& clock);
  ~RotatingFile() override;

  // Opens the file on first use (directories 0755, file 0644) and appends the line.
  void Write(Level level, std::string_view line) override;
  // After this the file is never written, renamed or cleaned up by this object again.
  void Retire() override;

  // Renames the current file to its backup name for the clock's time, opens a fresh
  // one and removes expired backups.
  Error Rotate();
  // Wakes at every full hour of local time; rotates when that hour is 00.
  Awaitable<void> RunRotation(ContextPtr ctx);
  // Starts RunRotation as a task on ex; stopped by Retire or destruction.
  void StartRotation(const Executor& ex);

  // "app.log" rotated at t becomes "app.20261215-000000.log".
  static std::string BackupName(const std::string& path, Clock::TimePoint t);

 private:
  Error OpenLocked(unsigned mode);
  Error RemoveExpiredLocked(Clock::TimePoint now);

  std::string path_;
  int max_days_;
  Clock& clock_;
  std::mutex mu_;
  int fd_ = -1;
  bool retired_ = false;
  Task rotation_;
};

// The executor of the logger's own timer thread (started on first use).
Executor LogTimerExecutor();

}  // namespace brindlow::log
