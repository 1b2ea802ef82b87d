#include "verify_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/service_config.h"
#include "json_indent.h"
#include "redact.h"

namespace ryxc {

namespace {

struct VerifyOptions {
  std::vector<std::string> files;
  bool print = false;
};

bool ReadFile(const std::string& path, std::string& out, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return false;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad() || (buf.str().empty() && in.fail() && !in.eof())) {
    why = "read error";
    return false;
  }
  out = buf.str();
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
      RedactSecrets(record);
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
