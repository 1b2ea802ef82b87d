#include "net/layer/stream_key.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace brindlow::net {

StreamKey DeriveStreamKey(std::string_view secret) {
  StreamKey key{};
  // OpenSSL wants a non-null password pointer even for the empty password.
  static const char kEmpty[1] = {0};
  const char* pass = secret.empty() ? kEmpty : secret.data();
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(kStreamKeySalt.data()),
                        static_cast<int>(kStreamKeySalt.size()), 64, EVP_sha1(), static_cast<int>(key.size()),
                        key.data()) != 1) {
    // Only an out-of-memory condition inside OpenSSL gets here.
    throw std::runtime_error("PBKDF2 key derivation failed");
  }
  return key;
}

}  // namespace brindlow::net
