// `ryxc verify FILE...`: checks configuration texts the way the runtime does.
#pragma once

#include <CLI/CLI.hpp>

namespace ryxc {

// Registers the subcommand; when it runs, its exit code is stored in exit_code.
void AddVerifyCommand(CLI::App& app, int& exit_code);

}  // namespace ryxc
