// Unpacking a downloaded release: a gzip-compressed tar holding the executable,
// or the executable itself.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace brindlow::update {

// The path of the release file to use: `path` itself when it is not gzip data;
// otherwise the one "ryxc"/"ryxc.exe" regular file of the archive, written to a new
// ".brindlow-ryxc-update-extracted-*" file (0700) beside it. Only the entry's base
// name is looked at and the output name is our own, so no entry name can place a
// file anywhere; links, devices and folders are never written.
brindlow::Result<std::string> extractReleasePackage(const std::string& path, std::uint64_t limit);

}  // namespace brindlow::update
