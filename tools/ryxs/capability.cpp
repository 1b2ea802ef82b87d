/*
 * Loads the shared key, mints capability texts and checks them. Minting and checking get the MAC
 * from the same helper, which covers the account and the expiry digits exactly as they stand in
 * the text. Checking cuts the text apart from the right, then compares the MAC, and only then
 * looks at the clock, so only a text with a matching MAC is reported as expired.
 */
#include "ryxs/capability.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/hex.h"
#include "base/strings.h"

namespace brindlow::ryxs {

namespace {

constexpr std::string_view kPrefix = "bcap1.";

std::string Mac(std::string_view key, std::string_view account, std::string_view expires) {
  std::string input = "bcap1\n";
  input.append(account);
  input.push_back('\n');
  input.append(expires);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
           input.size(), out, &n) == nullptr) {
    return {};  // no MAC: nothing can match it (an empty one is refused)
  }
  return HexEncode(std::span<const unsigned char>(out, n));
}

}  // namespace

Result<std::string> LoadCapabilityKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot read capability key file " + path);
  std::string text;
  char buf[1024];
  // The last read usually falls short of the buffer and fails, yet gcount still says how many
  // bytes came in; without that test the tail of the file would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Tested after each block of up to 1024 bytes, so at most 5120 are held. Surrounding white
    // space counts here but not towards the minimum size below.
    if (text.size() > 4096) return Error::New("capability key file " + path + " is too large");
  }
  std::string key(TrimSpace(text));
  if (key.size() < kMinCapabilityKeySize) {
    return Error::New("capability key file " + path + " holds fewer than " + std::to_string(kMinCapabilityKeySize) +
                      " bytes");
  }
  return key;
}

std::string MintCapability(std::string_view key, std::string_view account, std::int64_t expires_at) {
  const std::string expires = std::to_string(expires_at);
  std::string out(kPrefix);
  out.append(account);
  out.push_back('.');
  out.append(expires);
  out.push_back('.');
  out.append(Mac(key, account, expires));
  return out;
}

Result<CapabilityClaims> VerifyCapability(std::string_view key, std::string_view text, std::int64_t now) {
  if (text.empty()) return Error::New(std::string(kCapabilityMissing));
  const Error invalid = Error::New(std::string(kCapabilityInvalid));
  if (text.size() > kMaxCapabilityText || !text.starts_with(kPrefix)) return invalid;
  text.remove_prefix(kPrefix.size());
  // The account may hold dots; the expiry and the MAC never do.
  const auto mac_dot = text.rfind('.');
  if (mac_dot == std::string_view::npos) return invalid;
  const std::string_view mac = text.substr(mac_dot + 1);
  // Cut from the right, "team.ops.1700000000.ab" gives the MAC "ab", the expiry "1700000000" and
  // the account "team.ops". If the only dot is the first character, this search finds that same
  // dot again and the next line refuses it.
  const auto exp_dot = text.rfind('.', mac_dot == 0 ? 0 : mac_dot - 1);
  if (exp_dot == std::string_view::npos || exp_dot >= mac_dot) return invalid;
  const std::string_view account = text.substr(0, exp_dot);
  const std::string_view expires = text.substr(exp_dot + 1, mac_dot - exp_dot - 1);
  // The largest signed 64-bit value has 19 digits. A 19-digit number above 9223372036854775807
  // gets past this test and is refused by from_chars.
  if (account.empty() || expires.empty() || expires.size() > 19) return invalid;
  std::int64_t expires_at = 0;
  for (char c : expires) {
    // Checked by hand because from_chars would accept a leading minus sign.
    if (c < '0' || c > '9') return invalid;
  }
  auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), expires_at);
  if (ec != std::errc() || end != expires.data() + expires.size()) return invalid;
  const std::string want = Mac(key, account, expires);
  // The MAC's length is public; its contents are compared in constant time.
  if (want.empty() || mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0) return invalid;
  // The expiry second itself is too late: with expires_at 100, a now of 99 passes and 100 does
  // not.
  if (now >= expires_at) return Error::New(std::string(kCapabilityExpired));
  return CapabilityClaims{std::string(account), expires_at};
}

}  // namespace brindlow::ryxs
