/*
 * Feeds the token and the decimal timestamp into one MD5 stream through OpenSSL's EVP interface
 * and returns the digest as hex text, or throws if a step fails.
 */
#include "auth/auth_key.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/hex.h"

namespace brindlow::auth {

std::string GetAuthKey(std::string_view token, std::int64_t timestamp) {
  const std::string stamp = std::to_string(timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failing step, so a null context is never passed to
  // EVP_DigestInit_ex.
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, token.data(), token.size()) == 1 &&
                  EVP_DigestUpdate(ctx, stamp.data(), stamp.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  // MD5 is always present in OpenSSL's default provider; failing here is a broken install.
  if (!ok) throw std::runtime_error("MD5 digest unavailable");
  return HexEncode(std::span<const unsigned char>(digest, size));
}

}  // namespace brindlow::auth
