/*
 * Reads small files under a size limit and replaces files through a temporary one in the same
 * folder. The write goes in a fixed order: create, fill, set the mode, sync, close, rename, sync
 * the folder. A failure before the rename has taken effect removes the temporary file and leaves
 * the old file as it was.
 */
#include "file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/hex.h"

namespace brindlow::platform {

namespace {
// Reads errno, so call it before close or unlink, which may overwrite the value.
Error Sys(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }
}  // namespace

Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Sys("cannot read " + path);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error err = Sys("cannot read " + path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after each chunk, so memory use passes the limit by one buffer at most; a file of
    // exactly `limit` bytes is accepted.
    if (out.size() > limit) {
      ::close(fd);
      return Error::New(path + " is larger than " + std::to_string(limit) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

namespace {

// A new file with a random name beside `path`: created only where nothing exists
// (O_EXCL, and O_NOFOLLOW for good measure), so a file or link planted in advance
// is never opened, whatever its name.
Result<std::pair<int, std::string>> CreateTemporaryBeside(const std::string& path) {
  // "/etc/a.toml" splits into "/etc/" and "a.toml". Staying in that folder keeps the later rename
  // within one file system.
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    std::string tmp = dir + "." + base + ".tmp-" + RandomHex(8);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    // Only a taken name is worth another try, and the ninth attempt is the last.
    if (errno != EEXIST || attempt == 8) return Sys("cannot create " + tmp);
  }
}

// Makes a rename inside `path`'s folder durable.
void SyncFolderOf(const std::string& path) {
  // "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Not reported, since the rename has already taken effect.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Error WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
  auto created = CreateTemporaryBeside(path);
  if (!created) return created.error();
  const int fd = created->first;
  const std::string tmp = std::move(created->second);
  auto fail = [&](const std::string& what) {
    const Error err = Sys(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + tmp);
    }
    // A write may take only part of the data; the loop goes on from there.
    done += static_cast<std::size_t>(n);
  }
  // Made 0600; the wider modes (a certificate's 0644) only once it is complete.
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of " + tmp);
  // Must come before the rename, or a crash could leave the new name on missing data.
  if (::fsync(fd) != 0) return fail("cannot write " + tmp);
  // Does not use fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const Error err = Sys("cannot write " + tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const Error err = Sys("cannot replace " + path);
    ::unlink(tmp.c_str());
    return err;
  }
  SyncFolderOf(path);
  return {};
}

}  // namespace brindlow::platform
