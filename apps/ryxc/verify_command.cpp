#include "verify_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "config/load.h"
#include "config/service_config.h"
#include "json_indent.h"
#include "config/v1/secrets.h"

namespace ryxc {

namespace {

struct VerifyOptions {
  std::vector<std::string> files;
  bool print = false;
};

// Reads a whole file of at most kMaxConfigTextSize bytes; on failure `why` holds the
// reason. The size is checked while reading too, for pipes and files that grow.
bool ReadFile(const std::string& path, std::string& out, std::string& why) {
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

int RunVerify(const VerifyOptions& opts) {
  std::vector<std::string> contents;
  contents.reserve(opts.files.size());
  for (const auto& file : opts.files) {
    std::string text, why;
    if (!ReadFile(file, text, why)) {
      std::cerr << "ryxc: cannot read " << file << ": " << why << "\n";
      return 1;
    }
    contents.push_back(std::move(text));
  }
  auto nodes = brindlow::config::serviceConfigsFromContents(contents);
  std::cout.flush();
  if (!nodes) {
    std::cerr << nodes.error().text() << "\n";
    return 1;
  }
  if (opts.print) {
    for (const auto& node : *nodes) {
      auto record = node.ToClientConfig();
      brindlow::config::v1::MaskSecrets(record);
      std::cout << IndentJSON(brindlow::json::Marshal(record)) << "\n";
    }
  } else {
    for (const auto& file : opts.files) std::cout << "ryxc: configuration file " << file << " is valid\n";
  }
  std::cout.flush();
  return 0;
}

}  // namespace

void AddVerifyCommand(CLI::App& app, int& exit_code) {
  auto opts = std::make_shared<VerifyOptions>();
  auto* cmd = app.add_subcommand("verify", "Check configuration files, one server node per file");
  cmd->add_option("files", opts->files, "configuration files (TOML, JSON or YAML)")->required();
  cmd->add_flag("--print", opts->print, "also print every node's completed settings as JSON (secrets masked)");
  cmd->callback([opts, &exit_code] { exit_code = RunVerify(*opts); });
}

}  // namespace ryxc
