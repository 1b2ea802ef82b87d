// `ryxc login --endpoint URL [--ca-file PEM] --account NAME [--status-json]`: the
// desktop's sign-in without a window. Runs the signed-in tunnel runtime for the
// account until SIGINT or SIGTERM (exit 0) or until the run fails (its message on
// standard error, exit 1); usage problems exit 2. The password comes from
// RYXC_PASSWORD or, on a terminal, from a prompt that does not echo.
#pragma once

#include <CLI/CLI.hpp>

namespace ryxc {

// Registers the subcommand; when it runs, its exit code is stored in exit_code.
void AddLoginCommand(CLI::App& app, int& exit_code);

}  // namespace ryxc
