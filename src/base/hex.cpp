/*
 * Turns bytes into hexadecimal text; the digest and random helpers fill a byte buffer first and
 * hand it to HexEncode.
 */
#include "base/hex.h"

#include <cstdlib>
#include <vector>

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace brindlow {

std::string HexEncode(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first: 0x3f becomes "3f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(digest);
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // RAND_bytes signals success by 1 alone, so both 0 and -1 end here.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  return HexEncode(raw);
}

}  // namespace brindlow
