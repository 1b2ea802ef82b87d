// `ryxc run -c FILE [-c FILE]...`: runs one tunnel-client service per configuration
// file until SIGINT or SIGTERM, or until a service with loginFailExit gives up.
#pragma once

#include <CLI/CLI.hpp>

namespace ryxc {

// Registers the subcommand; when it runs, its exit code is stored in exit_code.
void AddRunCommand(CLI::App& app, int& exit_code);

}  // namespace ryxc
