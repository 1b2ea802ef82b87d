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
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/platform/linux/instance_socket.h"

namespace brindlow::desktop::platform {
namespace {

constexpr int kFocusAttempts = 40;
constexpr auto kFocusPause = std::chrono::milliseconds(50);

Error SysError(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

bool SocketAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// Asks the holder to show its window; gives up after 2 seconds.
void requestExistingWindowFocus(const std::string& sockPath) {
  sockaddr_un addr;
  if (!SocketAddress(sockPath, addr)) return;
  for (int i = 0; i < kFocusAttempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(kFocusPause);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Only our own program is asked: a socket someone else put there is left alone.
      if (!PeerIsUser(fd, getuid())) {
        close(fd);
        return;
      }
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
  LockFileGuard(int lockFd, int listenFd, std::string sockPath, uid_t allowedUid)
      : lockFd_(lockFd), listenFd_(listenFd), sockPath_(std::move(sockPath)), allowedUid_(allowedUid) {
    source_ = g_unix_fd_add(listenFd_, G_IO_IN, &LockFileGuard::OnIncoming, this);
  }
  ~LockFileGuard() override {
    if (source_ != 0) g_source_remove(source_);
    close(listenFd_);
    unlink(sockPath_.c_str());
    close(lockFd_);  // releases the lock; the lock file itself stays
  }
  void OnActivate(std::function<void()> fn) override { activate_ = std::move(fn); }

 private:
  static gboolean OnIncoming(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<LockFileGuard*>(data);
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return G_SOURCE_CONTINUE;
    // Another user's process gets no answer and shows nothing.
    if (!PeerIsUser(conn, self->allowedUid_)) {
      close(conn);
      return G_SOURCE_CONTINUE;
    }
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
  uid_t allowedUid_;
  guint source_ = 0;
  std::function<void()> activate_;
};

}  // namespace

Result<std::string> DesktopRuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') {
    if (g_mkdir_with_parents(xdg, 0700) != 0) return SysError(std::string("create ") + xdg);
    return std::string(xdg);
  }
  const std::string dir = std::string(g_get_user_cache_dir()) + "/brindlow-runtime";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return SysError("create " + dir);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return SysError("stat " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return Error::New(dir + " is not a folder of this user");
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return SysError("chmod " + dir);
  return dir;
}

Result<int> ListenPrivateSocket(const std::string& path) {
  sockaddr_un addr;
  if (!SocketAddress(path, addr)) return Error::New("socket path too long: " + path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket for " + path);
  // The umask is the process's; this runs at start, before any other thread exists.
  const mode_t previous = umask(077);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bindErrno = errno;
  umask(previous);
  if (bound != 0 || listen(fd, 8) != 0) {
    if (bound != 0) errno = bindErrno;
    Error err = SysError("listen on " + path);
    close(fd);
    return err;
  }
  return fd;
}

bool PeerIsUser(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == uid;
}

Result<InstanceResult> AcquireDesktopInstanceIn(const std::string& dir, uid_t allowedUid) {
  const std::string lockPath = dir + "/.brindlow-desktop.lock";
  const std::string sockPath = dir + "/.brindlow-desktop.sock";

  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return SysError("open " + lockPath);
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    bool held = errno == EWOULDBLOCK;
    Error err = held ? Error{} : SysError("lock " + lockPath);
    close(lockFd);
    if (!held) return err;
    requestExistingWindowFocus(sockPath);
    return InstanceResult{};
  }

  unlink(sockPath.c_str());  // left by a program that ended without cleaning up; we hold the lock
  auto listenFd = ListenPrivateSocket(sockPath);
  if (!listenFd) {
    close(lockFd);
    return listenFd.error();
  }
  InstanceResult r;
  r.acquired = true;
  r.guard = std::make_unique<LockFileGuard>(lockFd, *listenFd, sockPath, allowedUid);
  return r;
}

Result<InstanceResult> AcquireDesktopInstance() {
  auto dir = DesktopRuntimeDir();
  if (!dir) return dir.error();
  return AcquireDesktopInstanceIn(*dir, getuid());
}

}  // namespace brindlow::desktop::platform
