// Installing a verified desktop release on Linux and restarting the program.
// A running program hands the swap to a helper: a copy of itself started with
// three arguments (target, new executable, process id) and
// BRINDLOW_DESKTOP_UPDATE_HELPER=1 in a new session; the helper waits for the old
// process to end, renames the files (rolling back on failure) and starts whatever
// program then stands at the target, with both update switches removed from its
// environment.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace brindlow::desktop::update {

inline constexpr const char* kHelperEnv = "BRINDLOW_DESKTOP_UPDATE_HELPER";
inline constexpr const char* kApplyZipEnv = "BRINDLOW_DESKTOP_APPLY_ZIP";
inline constexpr const char* kPackageEntry = "Brindlow/brindlow";
inline constexpr const char* kHelperName = ".brindlow-desktop-update-helper";

// The path of the running executable.
brindlow::Result<std::string> CurrentExecutable();

// A probe file can be created (and is removed at once) in the folder.
bool dirWritable(const std::string& dir);

// The program's folder must be writable, checked before anything is downloaded.
Error desktopUpdatePreflight(const std::string& executable);

// $XDG_CACHE_HOME (or ~/.cache) + "/Brindlow", created 0700; empty when unavailable.
std::string desktopUserCacheDir();
// That folder + "/.brindlow-desktop-download", or empty.
std::string desktopUpdateDestination();

// Copies the first entry named exactly `entry` (a regular file of at most 512 MiB)
// of the ZIP into `target`.
Error unzipMember(const std::string& package, const std::string& entry, const std::string& target);
// Copies with the source's permissions; a failed copy removes the target.
Error copyFile(const std::string& source, const std::string& target);
// The new executable unpacked into a new ".brindlow-desktop-update-*" file (0755) in `folder`.
brindlow::Result<std::string> extractDesktopUpdateExe(const std::string& package, const std::string& folder);

// Unpacks the package beside `executable`, copies `executable` as the helper and
// starts it for process `pid`; the caller quits afterwards. Nothing is changed when
// it fails before the helper starts.
Error applyDesktopUpdate(const std::string& package, const std::string& executable, pid_t pid);

// Entries of `env` except those that begin with one of `names` followed by "=".
std::vector<std::string> withoutEnv(const std::vector<std::string>& env, const std::vector<std::string>& names);

// Checked first at every start: true when this process was a helper run (done, or
// malformed and ignored) and must end at once.
bool maybeRunUpdateHelper(const std::vector<std::string>& args);

// Removes the executable's leftover ".old" file; errors are ignored.
void cleanupStaleUpdateArtifacts(const std::string& executable);

}  // namespace brindlow::desktop::update
