// Owner-only files in a chosen folder, removed unless the caller keeps them.
#pragma once

#include <string>

#include "base/error.h"

namespace brindlow::update {

class TempFile {
 public:
  // A new file named prefix + a random part in `dir`, permissions 0700, open for writing.
  static brindlow::Result<TempFile> Create(const std::string& dir, const std::string& prefix);
  TempFile() = default;
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile();  // closes and removes the file unless Keep() was called

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Flushes the data to disk and closes the descriptor.
  Error SyncAndClose();
  // The file stays; the path is the caller's from now on.
  std::string Keep();

 private:
  int fd_ = -1;
  std::string path_;
};

// The folder that receives a download for `download_path` (its directory), or the
// system's temporary folder when the path is empty.
std::string DownloadDirectory(const std::string& download_path);

}  // namespace brindlow::update
