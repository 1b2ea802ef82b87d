// Small file helpers of the platform's state folder.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace brindlow::platform {

// The whole file, refused when larger than `limit` bytes.
Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit);

// Writes `text` to a new file beside `path` with `mode`, then renames it over `path`,
// so a reader never sees half a file. The new file has a name nobody can guess and
// is made only if nothing (a file, a link) is there yet, readable by this user alone
// until it is complete; file and folder are synced before and after the rename.
Error WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode);

}  // namespace brindlow::platform
