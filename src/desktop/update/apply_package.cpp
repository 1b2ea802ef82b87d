/*
 * Installs a release package already on disk when an environment variable names one.
 * MaybeRunApplyPackageMode collects the options, manifest path and running executable, and
 * ApplyLocalPackage then reads the manifest, verifies the package and starts the helper that swaps
 * the program. Any failure on the way becomes exit status 1.
 */
#include "desktop/update/apply_package.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "desktop/update/install.h"
#include "version/client_version.h"

namespace brindlow::desktop::update {

namespace fs = std::filesystem;

namespace {

// A manifest is small; the reader's own limit applies on top.
constexpr std::uintmax_t kMaxManifestFile = 1 << 20;

// The size is tested before anything is read into memory; a missing file already fails at
// file_size. Exactly 1048576 bytes still pass.
brindlow::Result<std::string> ReadManifest(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return Error::New("open " + path + ": " + ec.message());
  if (size > kMaxManifestFile) return Error::New("update manifest is too large");
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string ApplyManifestPath(const std::string& package, const std::string& explicit_manifest,
                              const brindlow::update::Options& options) {
  if (!explicit_manifest.empty()) return explicit_manifest;
  // With OS "linux" and Arch "amd64", "/tmp/r/b.zip" gives
  // "/tmp/r/desktop-update-linux-amd64.json".
  return (fs::path(package).parent_path() / ("desktop-update-" + options.OS + "-" + options.Arch + ".json")).string();
}

Error ApplyLocalPackage(const std::string& package, const std::string& manifest_path,
                        const brindlow::update::Options& options, const InstallTarget& target) {
  auto text = ReadManifest(manifest_path);
  if (!text) return text.error();
  // Verification must come before applyDesktopUpdate, which unpacks whatever package it is given
  // and checks no signature itself.
  if (auto err = brindlow::update::VerifyLocalRelease(options, *text, package)) return err;
  if (auto err = desktopUpdatePreflight(target.executable)) return err;
  return applyDesktopUpdate(package, target.executable, target.pid);
}

std::optional<int> MaybeRunApplyPackageMode() {
  const char* package = std::getenv(kApplyZipEnv);
  if (package == nullptr || *package == '\0') return std::nullopt;
  auto fail = [](const Error& err) {
    std::cerr << "APPLY-FAILED: " << err.text() << std::endl;
    return 1;
  };
  const char* manifest = std::getenv(kApplyManifestEnv);
  auto options = desktopUpdateOptions(std::string(brindlow::ClientVersion()));
  if (!options) return fail(options.error());
  auto exe = CurrentExecutable();
  if (!exe) return fail(Error::Wrap("定位当前程序失败", exe.error()));
  // The helper waits for this very process, so the swap happens only after the caller has ended
  // with the returned status.
  if (auto err = ApplyLocalPackage(package, ApplyManifestPath(package, manifest ? manifest : "", *options), *options,
                                   InstallTarget{*exe, ::getpid()})) {
    return fail(err);
  }
  std::cout << "APPLY-OK: 已换包并拉起新版本" << std::endl;
  return 0;
}

}  // namespace brindlow::desktop::update
