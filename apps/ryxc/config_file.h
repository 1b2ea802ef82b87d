// Configuration files given on the command line: one server node per file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/service_config.h"

namespace ryxc {

// Reads a whole file of at most kMaxConfigTextSize bytes; on failure `why` holds the
// reason. The size is checked while reading too, for pipes and files that grow.
bool ReadConfigFile(const std::string& path, std::string& out, std::string& why);

// Reads, parses and validates every file as the runtime does, one node per file in
// the same order. The first failure is written to standard error and nothing is
// returned; warnings go to standard output.
std::optional<std::vector<brindlow::config::serviceConfig>> LoadNodeFiles(const std::vector<std::string>& files);

}  // namespace ryxc
