#include "status_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ryxc {

namespace {

int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
}

}  // namespace

StatusLogFile::~StatusLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

brindlow::Error StatusLogFile::Open(std::string path, std::uint64_t max_bytes) {
  std::lock_guard lock(mu_);
  const int fd = OpenForAppend(path);
  if (fd < 0) return brindlow::Error::New("cannot open the log file " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return brindlow::Error::New("the log file " + path + " is not a regular file");
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  max_bytes_ = max_bytes;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

void StatusLogFile::RotateLocked() {
  const std::string older = path_ + ".1";
  // A failed rename leaves the file where it is: it goes on growing rather than
  // losing lines.
  if (std::rename(path_.c_str(), older.c_str()) != 0) return;
  const int fd = OpenForAppend(path_);
  if (fd < 0) return;  // the old descriptor writes on into FILE.1
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
}

void StatusLogFile::Line(const std::string& text) {
  std::string line = text;
  line.push_back('\n');
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  if (size_ > 0 && size_ + line.size() > max_bytes_) RotateLocked();
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
}

}  // namespace ryxc
