// The operator's entry point: `brindlow --check-update [--download DIR]
// [--manifest-url URL] [--ca-file PEM] [--public-key FILE] [--current-version V]`.
// Checks (and with --download fetches and verifies) a release with the built-in
// settings, prints one JSON line, installs nothing.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace brindlow::update {

// True when the arguments ask for this command.
bool IsCheckUpdateCommand(const std::vector<std::string>& args);

// Runs it; the result line goes to `out`, usage errors to `err`. Exit code 0, or 1
// on an error (also printed in the line), 2 on a usage error.
int RunCheckUpdateCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace brindlow::update
