/*
 * Checks the configuration files named on the command line by loading them, then prints either one
 * line per file or each node's settings as JSON; the result becomes the exit code.
 */
#include "verify_command.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "config/load.h"
#include "config/service_config.h"
#include "config_file.h"
#include "json_indent.h"
#include "config/v1/secrets.h"

namespace ryxc {

namespace {

struct VerifyOptions {
  std::vector<std::string> files;
  bool print = false;
};

int RunVerify(const VerifyOptions& opts) {
  auto nodes = LoadNodeFiles(opts.files);
  if (!nodes) return 1;
  if (opts.print) {
    for (const auto& node : *nodes) {
      auto record = node.ToClientConfig();
      // Masking edits record in place, so it has to come before Marshal or the secrets would be
      // printed.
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
  // The callback runs during parsing, after this function has returned, so it shares ownership of
  // opts; exit_code is only referenced and must still exist then.
  cmd->callback([opts, &exit_code] { exit_code = RunVerify(*opts); });
}

}  // namespace ryxc
