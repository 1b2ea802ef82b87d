/*
 * Unpacks a desktop release beside the running program and swaps it in once that program has
 * ended. applyDesktopUpdate extracts the new executable, copies the current one as a helper and
 * spawns it; in that second process maybeRunUpdateHelper waits, renames and restarts. The two
 * processes share only the argument list and environment switches, so the order of arguments must
 * match on both sides. The new file, the helper and the ".old" file all sit in the program's
 * folder, which keeps the renames within one directory.
 */
#include "desktop/update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "update/temp_file.h"

extern char** environ;

namespace brindlow::desktop::update {

namespace fs = std::filesystem;

namespace {

// An executable larger than this is not ours; it is refused, never cut short.
constexpr std::uint64_t kMaxEntrySize = std::uint64_t{512} << 20;

Error ErrnoError(const std::string& what, int err = errno) { return Error::New(what + ": " + std::strerror(err)); }

// write may take fewer bytes than asked, so the loop advances by what was taken: if 40000 of 65536
// go out, the next call offers the remaining 25536.
bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Starts `path` with these arguments and environment in a new session; not waited for.
Error Spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // argv and envp only point into the caller's strings, which must stay unchanged until
  // posix_spawn returns. argv[0] is the path itself, so args holds just the arguments after it.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, path.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code instead of setting errno, so rc is passed on explicitly.
  return rc == 0 ? Error{} : ErrnoError("start " + path, rc);
}

// Waits until process `pid` has ended: a pidfd where the kernel has one, else polling.
void WaitForProcess(pid_t pid) {
  // A pidfd becomes readable when its process ends, and it stays tied to that process even if the
  // number is used again later.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  // Other errors, such as ENOSYS on a kernel without pidfd_open, lead to the polling below. There
  // EPERM counts as alive: the process exists but may not be signalled.
  if (errno == ESRCH) return;  // already gone
  while (::kill(pid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::optional<pid_t> PositivePid(const std::string& text) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number, so "12x" and "" fail. Zero and negatives are refused
  // because kill gives them another meaning, addressing process groups.
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0 || v > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

}  // namespace

brindlow::Result<std::string> CurrentExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New("/proc/self/exe: " + ec.message());
  return p.string();
}

bool dirWritable(const std::string& dir) {
  // Creating a real file tests what the update will need, where permission bits alone would miss
  // cases such as a read-only mount.
  auto probe = brindlow::update::TempFile::Create(dir, ".brindlow-write-test-");
  return static_cast<bool>(probe);  // removed as it goes out of scope
}

Error desktopUpdatePreflight(const std::string& executable) {
  // The folder is what matters, not the executable: renaming changes directory entries, and the
  // new file and the helper are created there too.
  if (!dirWritable(fs::path(executable).parent_path().string())) {
    return Error::New("当前程序所在目录不可写，无法自动替换；请把 Brindlow 移到有写入权限的目录（如用户目录）后重试");
  }
  return {};
}

std::string desktopUserCacheDir() {
  fs::path base;
  // A relative XDG_CACHE_HOME is ignored like an unset one, so "cache" falls through to HOME.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".cache";
  } else {
    return "";
  }
  const fs::path dir = base / "Brindlow";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories leaves an existing folder's mode alone, so chmod enforces 0700 in both
  // cases.
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return "";
  return dir.string();
}

std::string desktopUpdateDestination() {
  const std::string dir = desktopUserCacheDir();
  return dir.empty() ? "" : (fs::path(dir) / ".brindlow-desktop-download").string();
}

Error unzipMember(const std::string& package, const std::string& entry, const std::string& target) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 64 << 10) != ARCHIVE_OK) {
    return Error::Wrap("打开更新包失败", Error::New(archive_error_string(a.get())));
  }
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return Error::New("更新包缺少桌面主程序");
    if (rc != ARCHIVE_OK) return Error::Wrap("读取更新包失败", Error::New(archive_error_string(a.get())));
    // The name is only compared, never used as a path to write to; the output always goes to
    // target.
    if (archive_entry_pathname(e) != nullptr && entry == archive_entry_pathname(e)) break;
  }
  // Only a regular file of a sane size is taken; a link or an oversized entry is
  // refused rather than followed or cut short.
  if (archive_entry_filetype(e) != AE_IFREG) {
    return Error::Wrap("读取更新包失败", Error::New("entry is not a regular file"));
  }
  // The header may give no size, so this is just an early refusal; the running total below
  // enforces the limit on the bytes actually unpacked.
  if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > kMaxEntrySize) {
    return Error::Wrap("读取更新包失败", Error::New("entry is larger than 512 MiB"));
  }
  // The mode applies only when open creates the file. An existing target is emptied but keeps its
  // mode, which is why extractDesktopUpdateExe sets 0755 afterwards.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return ErrnoError("open " + target);
  std::vector<char> buf(64 << 10);
  std::uint64_t total = 0;
  Error failed;
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
    if (n < 0) {
      failed = Error::Wrap("读取更新包失败", Error::New(archive_error_string(a.get())));
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxEntrySize) {
      failed = Error::Wrap("读取更新包失败", Error::New("entry is larger than 512 MiB"));
      break;
    }
    if (!WriteAll(fd, buf.data(), static_cast<std::size_t>(n))) {
      failed = ErrnoError("write " + target);
      break;
    }
  }
  // Both calls run even after a failed copy, so the descriptor is always closed, but the first
  // error is the one reported. Syncing puts the contents on disk before the file can be renamed
  // into place.
  if (::fsync(fd) != 0 && !failed) failed = ErrnoError("sync " + target);
  if (::close(fd) != 0 && !failed) failed = ErrnoError("close " + target);
  return failed;
}

Error copyFile(const std::string& source, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open " + source);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    Error err = ErrnoError("stat " + source);
    ::close(in);
    return err;
  }
  // This mode counts only for a new file and is cut by the umask; the fchmod below then sets the
  // source's permission bits exactly.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    Error err = ErrnoError("open " + target);
    ::close(in);
    return err;
  }
  ::fchmod(out, st.st_mode & 0777);  // an existing helper copy keeps no other mode
  std::vector<char> buf(64 << 10);
  Error failed;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = ErrnoError("read " + source);
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, buf.data(), static_cast<std::size_t>(n))) {
      failed = ErrnoError("write " + target);
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !failed) failed = ErrnoError("close " + target);
  if (failed) ::unlink(target.c_str());
  return failed;
}

brindlow::Result<std::string> extractDesktopUpdateExe(const std::string& package, const std::string& folder) {
  // The temporary file reserves a unique name in the program's folder; unzipMember reopens it by
  // path. Until Keep is called, each early return lets it be removed.
  auto file = brindlow::update::TempFile::Create(folder, ".brindlow-desktop-update-");
  if (!file) return Error::Wrap("无法在程序目录创建临时文件", file.error());
  if (auto err = file->SyncAndClose()) return err;
  if (auto err = unzipMember(package, kPackageEntry, file->path())) return err;
  if (::chmod(file->path().c_str(), 0755) != 0) return ErrnoError("chmod " + file->path());
  return file->Keep();
}

Error applyDesktopUpdate(const std::string& package, const std::string& executable, pid_t pid) {
  const std::string folder = fs::path(executable).parent_path().string();
  auto fresh = extractDesktopUpdateExe(package, folder);
  if (!fresh) return fresh.error();
  const std::string helper = (fs::path(folder) / kHelperName).string();
  if (auto err = copyFile(executable, helper)) {
    ::unlink(fresh->c_str());
    return Error::Wrap("准备更新助手失败", err);
  }
  // An inherited switch is dropped first, so the helper sees exactly one entry for it.
  std::vector<std::string> env = withoutEnv(CurrentEnvironment(), {kHelperEnv});
  env.push_back(std::string(kHelperEnv) + "=1");
  // The order is target, new file, process id, as maybeRunUpdateHelper reads them. From here on
  // the helper owns the new file.
  if (auto err = Spawn(helper, {executable, *fresh, std::to_string(pid)}, env)) {
    ::unlink(helper.c_str());
    ::unlink(fresh->c_str());
    return Error::Wrap("启动更新助手失败", err);
  }
  return {};
}

std::vector<std::string> withoutEnv(const std::vector<std::string>& env, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    bool drop = false;
    // The "=" makes the whole name match: "AB" drops "AB=1" but keeps "ABC=1".
    for (const auto& n : names) drop = drop || e.starts_with(n + "=");
    if (!drop) out.push_back(e);
  }
  return out;
}

bool maybeRunUpdateHelper(const std::vector<std::string>& args) {
  const char* flag = std::getenv(kHelperEnv);
  // args excludes the program name, so args[0] is the target. Without the switch the process is an
  // ordinary start.
  if (flag == nullptr || std::string_view(flag) != "1" || args.size() < 3) return false;
  const fs::path target = args[0];
  const fs::path fresh = args[1];
  const auto pid = PositivePid(args[2]);
  // A malformed call changes nothing.
  if (!pid || !target.is_absolute() || target.parent_path() != fresh.parent_path() || target == fresh) return true;
  WaitForProcess(*pid);
  const std::string old = target.string() + ".old";
  ::unlink(old.c_str());
  // Only a failed first rename is retried, up to 20 tries with 19 pauses of 50 ms, about 950 ms in
  // all. Once the old program has been moved aside, the loop ends whether or not the new one took
  // its place.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::rename(target.c_str(), old.c_str()) != 0) continue;
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
      ::rename(old.c_str(), target.c_str());  // the old program is put back
    } else {
      ::unlink(old.c_str());
    }
    break;
  }
  // This runs even when the swap failed, so the user gets the old program back. Leaving either
  // switch set would make the new process act as a helper or install the package again.
  Spawn(target.string(), {}, withoutEnv(CurrentEnvironment(), {kHelperEnv, kApplyZipEnv}));  // failure ignored
  return true;
}

void cleanupStaleUpdateArtifacts(const std::string& executable) {
  ::unlink((executable + ".old").c_str());
}

}  // namespace brindlow::desktop::update
