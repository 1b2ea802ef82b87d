// The 16-byte key of the encrypted stream layer, derived from a shared secret text.
#pragma once

#include <array>
#include <string_view>

namespace brindlow::net {

using StreamKey = std::array<unsigned char, 16>;

// Salt of every stream key derivation. Both ends of a tunnel must use the same one,
// so it is fixed for the life of the process.
inline constexpr std::string_view kStreamKeySalt = "qek";

// PBKDF2 with HMAC-SHA-1 over the secret's bytes, kStreamKeySalt, 64 iterations.
// An empty secret is valid and gives the key of the empty password.
StreamKey DeriveStreamKey(std::string_view secret);

}  // namespace brindlow::net
