// Finding and fetching a newer signed release. Blocking: the calls run on the
// blocking pool (or a program's main thread); a cancelled context ends them.
// Nothing is installed here: the caller decides what to do with the verified file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "update/sources.h"

namespace brindlow::net {
class PemCertificates;
}  // namespace brindlow::net

namespace brindlow::update {

// The HTTP settings of a caller; the update adds its own redirect rule to a copy.
struct HTTPClient {
  std::shared_ptr<const net::PemCertificates> extra_roots;  // trusted beside the system roots
  std::optional<std::string> proxy;                         // unset: the environment's
  std::chrono::milliseconds timeout{0};                     // per request; 0: none of its own
};

struct Options {
  std::string ManifestURL;     // may hold "{os}" and "{arch}"; default: DefaultManifestURL
  std::string CurrentVersion;  // default "0.0.0"
  std::string OS;              // default "windows"; "darwin" is sent as "macos"
  std::string Arch;            // default "amd64"
  std::string DownloadPath;    // its directory receives the file; default: the temporary folder
  std::vector<unsigned char> PublicKey;  // the 32-byte Ed25519 key
  std::optional<update::HTTPClient> HTTPClient;
  std::int64_t MaxManifestSize = 0;  // default 1 MiB
  std::int64_t MaxDownloadSize = 0;  // default 512 MiB
  std::optional<ReleaseSources> Sources;  // default: DefaultReleaseSources()
};

inline constexpr std::int64_t kDefaultMaxManifestSize = 1 << 20;
inline constexpr std::int64_t kDefaultMaxDownloadSize = std::int64_t{512} << 20;
inline constexpr std::chrono::seconds kManifestCandidateLimit{5};
inline constexpr std::chrono::seconds kDownloadCandidateLimit{15};

struct Result {
  bool Updated = false;
  std::string Version;  // without a leading "v"
  bool Mandatory = false;
  std::string TempPath;  // the verified file (CheckAndUpdate only), 0755
  Error Err;
};

// Checks a release kept on disk as the download would: the manifest (its text) must
// pass every check of the manifest step, offer a newer version, and describe the
// package file exactly (size and SHA-256).
Error VerifyLocalRelease(const Options& options, const std::string& manifest_text, const std::string& package_path);

// The manifest step only. `wake` runs the context's cancellation callback.
Result CheckForUpdate(const ContextPtr& ctx, const Executor& wake, const Options& options);
// The manifest step, then the download, its checks and the unpacking.
Result CheckAndUpdate(const ContextPtr& ctx, const Executor& wake, const Options& options);

}  // namespace brindlow::update
