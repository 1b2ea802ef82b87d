// One desktop program per user session: a lock file held with flock, and a local
// socket beside it through which a later start asks the running one to come forward.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/platform/platform.h"

namespace brindlow::desktop::platform {
namespace {

constexpr int kFocusAttempts = 40;
constexpr auto kFocusPause = std::chrono::milliseconds(50);

Error sysError(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

std::string runtimeDir() {
  // $XDG_RUNTIME_DIR, or the user's cache folder when the session has none.
  return g_get_user_runtime_dir();
}

bool socketAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// Asks the holder to show its window; gives up after 2 seconds.
void requestExistingWindowFocus(const std::string& sockPath) {
  sockaddr_un addr;
  if (!socketAddress(sockPath, addr)) return;
  for (int i = 0; i < kFocusAttempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(kFocusPause);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // The holder acts on the connection itself and may have answered and closed
      // already, so a failed write is no failure.
      const char msg[] = "show\n";
      ssize_t n = send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
      (void)n;
      // Wait for the holder to answer (or close) so that the window is up when we end.
      char ack;
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      n = read(fd, &ack, 1);
      close(fd);
      return;
    }
    close(fd);
  }
}

class LockFileGuard final : public InstanceGuard {
 public:
  LockFileGuard(int lockFd, int listenFd, std::string sockPath)
      : lockFd_(lockFd), listenFd_(listenFd), sockPath_(std::move(sockPath)) {
    source_ = g_unix_fd_add(listenFd_, G_IO_IN, &LockFileGuard::onIncoming, this);
  }
  ~LockFileGuard() override {
    if (source_ != 0) g_source_remove(source_);
    close(listenFd_);
    unlink(sockPath_.c_str());
    close(lockFd_);  // releases the lock; the lock file itself stays
  }
  void OnActivate(std::function<void()> fn) override { activate_ = std::move(fn); }

 private:
  static gboolean onIncoming(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<LockFileGuard*>(data);
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return G_SOURCE_CONTINUE;
    if (self->activate_) self->activate_();
    const char ack = '\n';
    ssize_t n = send(conn, &ack, 1, MSG_NOSIGNAL);  // the caller may be gone already
    (void)n;
    close(conn);
    return G_SOURCE_CONTINUE;
  }

  int lockFd_;
  int listenFd_;
  std::string sockPath_;
  guint source_ = 0;
  std::function<void()> activate_;
};

}  // namespace

Result<InstanceResult> AcquireDesktopInstance() {
  const std::string dir = runtimeDir();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return sysError("create " + dir);
  const std::string lockPath = dir + "/.brindlow-desktop.lock";
  const std::string sockPath = dir + "/.brindlow-desktop.sock";

  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return sysError("open " + lockPath);
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    bool held = errno == EWOULDBLOCK;
    Error err = held ? Error{} : sysError("lock " + lockPath);
    close(lockFd);
    if (!held) return err;
    requestExistingWindowFocus(sockPath);
    return InstanceResult{};
  }

  sockaddr_un addr;
  if (!socketAddress(sockPath, addr)) {
    close(lockFd);
    return Error::New("socket path too long: " + sockPath);
  }
  unlink(sockPath.c_str());  // left by a program that ended without cleaning up; we hold the lock
  int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd, 8) != 0) {
    Error err = sysError("listen on " + sockPath);
    if (listenFd >= 0) close(listenFd);
    close(lockFd);
    return err;
  }
  chmod(sockPath.c_str(), 0600);
  InstanceResult r;
  r.acquired = true;
  r.guard = std::make_unique<LockFileGuard>(lockFd, listenFd, sockPath);
  return r;
}

}  // namespace brindlow::desktop::platform
