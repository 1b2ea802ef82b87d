// The release manifest: what it holds, the exact bytes its publisher signs, and
// the checks it must pass before anything it names is downloaded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::update {

struct Manifest {
  bool UpdateAvailable = false;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string DownloadURL;
  std::int64_t FileSize = 0;
  std::string SHA256;
  std::string Signature;  // standard Base64 of the 64-byte Ed25519 signature
  bool Mandatory = false;
  std::string MinSupportedVersion;
  bool operator==(const Manifest&) const = default;
};

// Reads a manifest: keys matched without regard to case, unknown keys ignored.
Error DecodeManifest(std::string_view text, Manifest& out);

// The manifest as read, with an empty signature, written by the standard encoder:
// the ten keys in declared order, no white space, Go's string escaping.
std::string signingBytes(const Manifest& m);

// The manifest as published: the same encoding with its signature.
std::string EncodeManifest(const Manifest& m);

// The field checks, in order; the first failure is returned.
Error validateManifest(const Manifest& m);

// Pure Ed25519 (no prehash, no context) of signingBytes with the 32-byte key.
Error verifySignature(std::span<const unsigned char> public_key, const Manifest& m);

}  // namespace brindlow::update
