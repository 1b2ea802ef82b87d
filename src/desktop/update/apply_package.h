// Apply-package mode: BRINDLOW_DESKTOP_APPLY_ZIP names a release package on disk to
// install at start. The package is installed only with its signed manifest (from
// BRINDLOW_DESKTOP_APPLY_MANIFEST, or "desktop-update-OS-ARCH.json" beside the
// package, as brindlow-release writes them) and only when that manifest passes the
// download's checks and describes this very file: an unsigned or altered package
// is never installed, whichever way it arrives.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/update/run_update.h"

namespace brindlow::desktop::update {

inline constexpr const char* kApplyManifestEnv = "BRINDLOW_DESKTOP_APPLY_MANIFEST";

// The manifest path for a package: the explicit one, or the one beside the package.
std::string ApplyManifestPath(const std::string& package, const std::string& explicit_manifest,
                              const brindlow::update::Options& options);

// Verifies the package against its manifest and starts the installation.
Error ApplyLocalPackage(const std::string& package, const std::string& manifest_path,
                        const brindlow::update::Options& options, const InstallTarget& target);

// For the program's start: when BRINDLOW_DESKTOP_APPLY_ZIP is set, runs the mode and
// gives the exit status ("APPLY-OK: ..." on standard output, or "APPLY-FAILED: ..."
// on standard error and status 1); nothing when it is not set.
std::optional<int> MaybeRunApplyPackageMode();

}  // namespace brindlow::desktop::update
