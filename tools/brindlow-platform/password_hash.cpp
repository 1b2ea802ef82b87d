/*
 * Turns a password into a self-describing string and checks passwords against such strings.
 * HashPassword draws a salt, derives a digest and joins scheme, iteration count, salt and digest
 * with '$'. Parse takes that string apart again under strict limits, and both CheckPasswordHash
 * and VerifyPassword go through it, so a form accepted at load is also one that can be verified.
 * Nothing is shared between calls.
 */
#include "password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

namespace brindlow::platform {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// Both limits hold for new hashes and for stored ones, so a line in the accounts file cannot ask
// for more than ten million rounds per sign-in.
constexpr int kMinIterations = 1000;
constexpr int kMaxIterations = 10000000;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kDigestSize = 32;

std::string Base64(const unsigned char* p, std::size_t n) {
  // Four characters for every started group of three bytes: 16 bytes give 24, 32 give 44.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

bool Unbase64(std::string_view in, std::vector<unsigned char>& out) {
  if (in.empty() || in.size() % 4 != 0 || in.size() > 1024) return false;
  out.assign(in.size() / 4 * 3, 0);
  const int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
  if (len < 0) return false;
  // A 16-byte salt arrives as 24 characters ending in "==": the decoder reports 18 bytes, and
  // taking off 2 restores 16. The double sign is tested first because such text also ends in a
  // single one.
  std::size_t n = static_cast<std::size_t>(len);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (in.ends_with("==")) {
    n -= 2;
  } else if (in.ends_with("=")) {
    n -= 1;
  }
  out.resize(n);
  return true;
}

struct Parsed {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> digest;
};

// Splits at each '$' and needs exactly four fields. Base64 has no '$', so the split is
// unambiguous. On false, `p` may be partly filled and must not be used.
bool Parse(std::string_view stored, Parsed& p) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dollar = stored.find('$', start);
    parts.push_back(stored.substr(start, dollar == std::string_view::npos ? std::string_view::npos : dollar - start));
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), p.iterations);
  // The number must fill its whole field; "1000x" is refused.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size()) return false;
  if (p.iterations < kMinIterations || p.iterations > kMaxIterations) return false;
  // Salts from 8 bytes up are read, though new ones have kSaltSize.
  if (!Unbase64(parts[2], p.salt) || p.salt.size() < 8) return false;
  // The exact length matters: VerifyPassword compares kDigestSize bytes without looking at the
  // vector's size.
  return Unbase64(parts[3], p.digest) && p.digest.size() == kDigestSize;
}

bool Derive(std::string_view password, const std::vector<unsigned char>& salt, int iterations, unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), kDigestSize, out) == 1;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int iterations) {
  if (password.empty()) return Error::New("the password must not be empty");
  if (password.size() > kMaxPasswordSize) return Error::New("the password is too long");
  if (iterations < kMinIterations || iterations > kMaxIterations) return Error::New("iteration count out of range");
  std::vector<unsigned char> salt(kSaltSize);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return Error::New("no randomness for the salt");
  unsigned char digest[kDigestSize];
  if (!Derive(password, salt, iterations, digest)) return Error::New("password could not be hashed");
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Base64(salt.data(), salt.size()) + "$" +
         Base64(digest, sizeof digest);
}

Error CheckPasswordHash(std::string_view stored) {
  Parsed p;
  if (!Parse(stored, p)) {
    return Error::New("password hash must read pbkdf2-sha256$<iterations>$<salt>$<digest> (base64, 32-byte digest)");
  }
  return {};
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  Parsed p;
  if (password.size() > kMaxPasswordSize || !Parse(stored, p)) return false;
  unsigned char digest[kDigestSize];
  // Salt and count come from the stored string, so older hashes keep matching when the default
  // count changes.
  if (!Derive(password, p.salt, p.iterations, digest)) return false;
  return CRYPTO_memcmp(digest, p.digest.data(), kDigestSize) == 0;
}

}  // namespace brindlow::platform
