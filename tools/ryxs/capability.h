// Run-time capabilities: short-lived proofs that a configuration service signed in
// an account. The service mints them with a secret it shares with its nodes; a
// node that is given the secret refuses logins without a valid, unexpired one.
//
// Text form: "bcap1.<account>.<expires>.<mac>" where <expires> is Unix seconds in
// decimal and <mac> the lowercase hex HMAC-SHA256 over "bcap1\n<account>\n<expires>".
// The client treats the text as opaque.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::ryxs {

// Keys shorter than this are refused: a guessable secret would let anyone mint.
inline constexpr std::size_t kMinCapabilityKeySize = 16;
// Longest capability text looked at; anything longer is refused unread.
inline constexpr std::size_t kMaxCapabilityText = 512;

struct CapabilityClaims {
  std::string account;
  std::int64_t expires_at = 0;
};

// The key file's text without surrounding white space.
Result<std::string> LoadCapabilityKey(const std::string& path);

std::string MintCapability(std::string_view key, std::string_view account, std::int64_t expires_at);

// Every refusal text of VerifyCapability; a login refused for one of them sends it
// back to the client.
inline constexpr std::string_view kCapabilityMissing = "authorization failed: a run-time capability is required";
inline constexpr std::string_view kCapabilityInvalid = "authorization failed: the run-time capability is not valid";
inline constexpr std::string_view kCapabilityExpired = "authorization failed: the run-time capability has expired";

// The claims of a genuine capability that is still valid at `now` (Unix seconds).
// The MAC is compared in constant time.
Result<CapabilityClaims> VerifyCapability(std::string_view key, std::string_view text, std::int64_t now);

}  // namespace brindlow::ryxs
