#include "release_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/log.h"

namespace brindlow::platform {

bool IsReleaseFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

std::optional<ReleaseFile> ReadReleaseFile(const std::string& dir, std::string_view name) {
  if (!IsReleaseFileName(name)) return std::nullopt;
  const std::string path = dir + "/" + std::string(name);
  // O_NOFOLLOW: a link placed in the folder never leads the server elsewhere;
  // O_NONBLOCK: a FIFO placed there cannot hold the reading thread (it is refused below).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReleaseFile) {
    ::close(fd);
    log::Warnf("release file %s is larger than %d bytes: not served", path, kMaxReleaseFile);
    return std::nullopt;
  }
  ReleaseFile out;
  out.content_type = name.ends_with(".json") ? "application/json" : "application/octet-stream";
  out.body.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.body.size()) {
    const ssize_t n = ::read(fd, out.body.data() + got, out.body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank while read is served as it now is, never with a tail of zeros.
  out.body.resize(got);
  return out;
}

}  // namespace brindlow::platform
