#include "client/admin/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace brindlow::admin {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::string_view s) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Compares digests so that neither the contents nor the lengths show in the time taken.
bool SameSecret(std::string_view a, std::string_view b) {
  const Digest da = Sha256(a), db = Sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool ParseBasicAuth(std::string_view authorization, std::string& user, std::string& password) {
  constexpr std::string_view kPrefix = "Basic ";
  if (authorization.size() < kPrefix.size() || !EqualsIgnoreCase(authorization.substr(0, kPrefix.size()), kPrefix))
    return false;
  const std::string_view encoded = authorization.substr(kPrefix.size());
  // Header values are bounded by the server's header limit, so this stays small.
  if (encoded.size() % 4 != 0) return false;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes: take them off again.
  std::size_t len = static_cast<std::size_t>(n);
  for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && len > 0; --i) --len;
  decoded.resize(len);
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

HTTPAuthMiddleware::HTTPAuthMiddleware(std::string user, std::string passwd, std::chrono::milliseconds auth_fail_delay)
    : user_(std::move(user)), passwd_(std::move(passwd)), auth_fail_delay_(auth_fail_delay) {}

bool HTTPAuthMiddleware::Allows(std::string_view authorization) const {
  if (user_.empty() && passwd_.empty()) return true;
  std::string user, password;
  if (!ParseBasicAuth(authorization, user, password)) return false;
  // Both comparisons run whatever the first one gave.
  const bool user_ok = SameSecret(user, user_);
  const bool password_ok = SameSecret(password, passwd_);
  return user_ok & password_ok;
}

}  // namespace brindlow::admin
