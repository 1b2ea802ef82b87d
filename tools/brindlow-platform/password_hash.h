// Stored passwords: salted PBKDF2-HMAC-SHA256, written as
// "pbkdf2-sha256$<iterations>$<salt, base64>$<digest, base64>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::platform {

inline constexpr int kDefaultPasswordIterations = 210000;
// Passwords longer than this are refused before any hashing (bounds the work).
inline constexpr std::size_t kMaxPasswordSize = 1024;

// A new hash of `password` with a fresh 16-byte salt.
Result<std::string> HashPassword(std::string_view password, int iterations = kDefaultPasswordIterations);

// Whether the stored form is one this program reads (checked when accounts load).
Error CheckPasswordHash(std::string_view stored);

// Whether `password` matches `stored`; the digests are compared in constant time.
// A malformed stored form never matches.
bool VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace brindlow::platform
