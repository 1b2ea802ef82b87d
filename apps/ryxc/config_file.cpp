#include "config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "config/load.h"

namespace ryxc {

bool ReadConfigFile(const std::string& path, std::string& out, std::string& why) {
  constexpr std::size_t kLimit = brindlow::config::kMaxConfigTextSize;
  const std::string too_large = "file is larger than " + std::to_string(kLimit) + " bytes";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      why = std::strerror(EISDIR);
      return false;
    }
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kLimit) {
      ::close(fd);
      why = too_large;
      return false;
    }
  }
  out.clear();
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kLimit) {
      ::close(fd);
      why = too_large;
      return false;
    }
  }
  ::close(fd);
  return true;
}

std::optional<std::vector<brindlow::config::serviceConfig>> LoadNodeFiles(const std::vector<std::string>& files) {
  std::vector<std::string> contents;
  contents.reserve(files.size());
  for (const auto& file : files) {
    std::string text, why;
    if (!ReadConfigFile(file, text, why)) {
      std::cerr << "ryxc: cannot read " << file << ": " << why << "\n";
      return std::nullopt;
    }
    contents.push_back(std::move(text));
  }
  auto nodes = brindlow::config::serviceConfigsFromContents(contents);
  // Warnings were written to standard output; they come before the verdict.
  std::cout.flush();
  if (!nodes) {
    std::cerr << nodes.error().text() << "\n";
    return std::nullopt;
  }
  return std::move(nodes).value();
}

}  // namespace ryxc
