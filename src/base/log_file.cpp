/*
 * Appends log lines to one file, and at local midnight renames it to a dated backup, opens a new
 * file and deletes expired backups. Lines arrive on the logging threads while RunRotation runs on
 * the executor given to StartRotation, so mu_ guards fd_ and retired_. Once Retire has set
 * retired_, Write and Rotate return without touching the file. The methods ending in Locked expect
 * the caller to hold mu_.
 */
#include "base/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace brindlow::log {

namespace fs = std::filesystem;

namespace {

std::tm LocalTime(Clock::TimePoint t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Splits "dir/app.log" into ("dir/app", ".log"); the extension is that of the file name only.
std::pair<std::string, std::string> SplitExt(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // In "logs.d/app" the last dot belongs to the directory, so the whole path is the base and the
  // extension is empty.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

std::string ErrnoText(int e) { return std::strerror(e); }

// Write runs under the logger's mutex, so logging from here would deadlock.
void Report(const Error& err) {
  // The logger cannot log its own failures; standard error is the last resort.
  std::string line = err.text() + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

RotatingFile::RotatingFile(std::string path, int max_days, Clock& clock)
    : path_(std::move(path)), max_days_(max_days), clock_(clock) {}

RotatingFile::~RotatingFile() {
  if (rotation_) rotation_.Stop();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const std::string& path, Clock::TimePoint t) {
  auto [base, ext] = SplitExt(path);
  auto tm = LocalTime(t);
  char stamp[32];
  // RemoveExpiredLocked parses this 15-character layout back, so the two must change together.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return base + "." + stamp + ext;
}

// The caller must have closed fd_ already, since it is overwritten here. The directory is set to
// 0755 at each open, even if it existed before, and a failure of that step is ignored. mode counts
// only when open creates the file, and the umask still applies to it.
Error RotatingFile::OpenLocked(unsigned mode) {
  auto dir = fs::path(path_).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::New("mkdir directories [" + dir.string() + "] for new logfile error: " + ec.message());
    fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd_ < 0) return Error::New("open new logfile error: " + ErrnoText(errno));
  return {};
}

void RotatingFile::Write(Level, std::string_view line) {
  std::lock_guard lock(mu_);
  if (retired_) return;
  // fd_ is -1 before the first line and after a failed Rotate, so each new line tries the open
  // again; a line whose open fails is dropped.
  if (fd_ < 0) {
    if (auto err = OpenLocked(0644)) {
      Report(err);
      return;
    }
  }
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RotatingFile::Retire() {
  {
    std::lock_guard lock(mu_);
    retired_ = true;
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Called after mu_ is released, because the rotation task locks mu_ too. If it wakes before the
  // stop, it finds retired_ set.
  if (rotation_) rotation_.Stop();
}

Error RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  if (retired_) return {};
  // One reading serves both the backup name and the expiry check.
  const auto now = clock_.Now();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // 0600 is used only when there is no file to copy the mode from. Otherwise the old permission
  // bits carry over, and fchmod restores what the umask removed: 0664 under umask 022 is created
  // as 0644, then set back to 0664.
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    if (::rename(path_.c_str(), BackupName(path_, now).c_str()) != 0) {
      return Error::New("rename logfile error: " + ErrnoText(errno));
    }
  } else if (errno != ENOENT) {
    return Error::New("get stat of logfile error: " + ErrnoText(errno));
  }
  if (auto err = OpenLocked(mode)) return err;
  ::fchmod(fd_, mode);
  if (max_days_ > 0) return RemoveExpiredLocked(now);
  return {};
}

Error RotatingFile::RemoveExpiredLocked(Clock::TimePoint now) {
  auto [base, ext] = SplitExt(path_);
  auto dir = fs::path(path_).parent_path();
  if (dir.empty()) dir = ".";
  // For "logs/app.log" the prefix is "app.", so a backup name has 4 + 15 + 4 = 23 characters.
  const std::string prefix = fs::path(base).filename().string() + ".";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error::New("read log file directory error: " + ec.message());
  const auto limit = std::chrono::hours(24) * max_days_;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // prefix + "YYYYMMDD-HHMMSS" + ext
    if (name.size() != prefix.size() + 15 + ext.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    std::tm tm{};
    const std::string stamp = name.substr(prefix.size(), 15);
    // sscanf accepts shorter numbers, so "2026121-0000000" yields six fields; the test of index 8
    // rejects it because its dash is misplaced.
    if (std::sscanf(stamp.c_str(), "%4d%2d%2d-%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6 || stamp[8] != '-')
      continue;
    // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. A tm_isdst of -1
    // lets mktime work out summer time.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    // With max_days 7 the limit is 168 hours, and a backup exactly that old stays. A failed
    // removal is ignored and tried again at the next rotation.
    if (now - t > limit) fs::remove(entry.path(), ec);
  }
  return {};
}

Awaitable<void> RotatingFile::RunRotation(ContextPtr ctx) {
  while (!ctx->Done()) {
    auto tm = LocalTime(clock_.Now());
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // 14:25 gives 15:00. 23:40 gives hour 24, which mktime turns into 00:00 of the next day.
    tm.tm_hour += 1;
    tm.tm_isdst = -1;
    auto next = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    const bool slept = co_await clock_.SleepUntil(next);
    if (!slept) co_return;
    if (LocalTime(clock_.Now()).tm_hour == 0) {
      {
        // The lock ends with this block because Rotate takes the same non-recursive mutex.
        std::lock_guard lock(mu_);
        if (retired_) co_return;
      }
      // A failed rotation does not end the loop; the next midnight tries again.
      if (auto err = Rotate()) Report(err);
      const bool slept_again = co_await clock_.SleepUntil(clock_.Now() + std::chrono::minutes(1));
      if (!slept_again) co_return;
    }
  }
}

void RotatingFile::StartRotation(const Executor& ex) {
  std::weak_ptr<RotatingFile> weak = weak_from_this();
  // The weak pointer lets a task that starts after the last owner has gone end at once. After the
  // lock, self keeps the object alive until RunRotation returns, sleeps included.
  rotation_ = Task::Start(ex, Background(), "log rotation", [weak](ContextPtr ctx) -> Awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->RunRotation(ctx);
  });
}

Executor LogTimerExecutor() {
  struct TimerThread {
    asio::io_context io{1};
    // The guard keeps run() from returning while no timer is pending. Members are initialised in
    // declaration order, so thread must stay last: it uses io at once.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
  };
  // Never destroyed: rotation may still be asked to stop during process teardown.
  static TimerThread* t = new TimerThread;
  return t->io.get_executor();
}

}  // namespace brindlow::log
