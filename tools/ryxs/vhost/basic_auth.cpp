/*
 * Parses a Basic credentials value and checks it against one expected user and password. A value
 * that does not parse fails before anything is compared, so an empty one never passes, even when
 * the expected user and password are empty.
 */
#include "ryxs/vhost/basic_auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/strings.h"
#include "net/proxy/base64.h"

namespace brindlow::ryxs::vhost {

namespace {

// Hashing first makes the comparison independent of the lengths.
bool SameSecret(std::string_view a, std::string_view b) {
  // Both digests are 32 bytes long, which gives CRYPTO_memcmp equal lengths to run over; it does
  // not stop at the first difference.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuth(std::string_view value) {
  value = TrimSpace(value);
  constexpr std::string_view kScheme = "basic ";
  if (value.size() < kScheme.size() || !EqualFold(value.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  auto decoded = net::proxy::DecodeBase64(TrimSpace(value.substr(kScheme.size())));
  if (!decoded) return std::nullopt;
  // Splits at the first colon, so the password may hold colons: "ann:a:b" gives user ann and
  // password a:b.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool CheckBasicAuth(std::string_view header_value, std::string_view user, std::string_view password) {
  auto creds = ParseBasicAuth(header_value);
  if (!creds) return false;
  // Both halves are always compared, so a wrong user costs the same as a wrong password.
  const bool user_ok = SameSecret(creds->user, user);
  const bool password_ok = SameSecret(creds->password, password);
  return user_ok && password_ok;
}

}  // namespace brindlow::ryxs::vhost
