#include "config/v1/secrets.h"

#include <array>

namespace brindlow::config::v1 {

bool LooksLikeSecretName(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // "auth" names credentials in "Authorization", "X-Auth-Token" and "oauth", but
  // "author" alone is a person, not a secret.
  if (has("authoriz") || (has("auth") && !has("author"))) return true;
  static constexpr std::array<std::string_view, 13> kParts = {
      "token",   "secret",  "passw",     "pwd",        "cookie",    "session", "apikey",
      "api-key", "api_key", "signature", "credential", "assertion", "private"};
  for (auto part : kParts) {
    if (has(part)) return true;
  }
  // "access_key", "X-Signing-Key"; not "monkey".
  return lower.ends_with("-key") || lower.ends_with("_key");
}

void MaskValue(std::string& value) {
  if (!value.empty()) value = kSecretMask;
}

void MaskURLPassword(std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return;
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return;
  url.replace(colon + 1, at - colon - 1, kSecretMask);
}

}  // namespace brindlow::config::v1
