/*
 * Ties a temporary file's life to an object: while path_ is set the destructor removes the file,
 * and while fd_ is not -1 it closes the descriptor. Writers call SyncAndClose() to learn of disk
 * errors and then Keep() to take the file over.
 */
#include "update/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace brindlow::update {

brindlow::Result<TempFile> TempFile::Create(const std::string& dir, const std::string& prefix) {
  std::string pattern = (std::filesystem::path(dir) / (prefix + "XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Error::New("create temporary file in " + dir + ": " + std::strerror(errno));
  TempFile f;
  f.fd_ = fd;
  f.path_ = std::move(pattern);
  // On failure the destructor of f closes and removes the new file.
  if (::fchmod(fd, 0700) != 0) return Error::New("chmod " + f.path_ + ": " + std::strerror(errno));
  return f;
}

TempFile::TempFile(TempFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  // The source is emptied so that its destructor neither closes nor removes what now belongs here.
  o.fd_ = -1;
  o.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
    o.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error TempFile::SyncAndClose() {
  if (fd_ < 0) return {};
  const int synced = ::fsync(fd_);
  // Saved because close() may overwrite errno.
  const int sync_errno = errno;
  const int closed = ::close(fd_);
  // path_ stays set, so the file is still removed unless Keep() follows.
  fd_ = -1;
  if (synced != 0) return Error::New("sync " + path_ + ": " + std::strerror(sync_errno));
  if (closed != 0) return Error::New("close " + path_ + ": " + std::strerror(errno));
  return {};
}

std::string TempFile::Keep() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return std::exchange(path_, std::string());
}

std::string DownloadDirectory(const std::string& download_path) {
  if (download_path.empty()) return std::filesystem::temp_directory_path().string();
  std::filesystem::path dir = std::filesystem::path(download_path).parent_path();
  // A bare name such as "app.bin" has no directory part and gives ".".
  return dir.empty() ? std::string(".") : dir.string();
}

}  // namespace brindlow::update
