/*
 * Decodes, encodes, checks and authenticates update manifests. One JSON field table serves both
 * the wire format and the signed bytes, so changing it also changes what existing signatures must
 * match. The checks are independent: validateManifest looks at the fields but does no
 * cryptography, and verifySignature proves the origin but does not judge the fields. A manifest
 * needs both before its contents are relied on.
 */
#include "update/manifest.h"

#include <openssl/evp.h>

#include <memory>

#include "base/json.h"
#include "base/strings.h"
#include "net/proxy/base64.h"
#include "update/version.h"

// The specialization has to stand before the first Marshal or Unmarshal of a Manifest in this
// file, since C++ requires it to be declared before the use that would instantiate it.
template <>
struct brindlow::json::Record<brindlow::update::Manifest> {
  using M = brindlow::update::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr std::string_view type_name = "update.Manifest";
  static constexpr auto fields = std::make_tuple(
      json::field("updateAvailable", &M::UpdateAvailable), json::field("version", &M::Version),
      json::field("os", &M::OS), json::field("arch", &M::Arch), json::field("downloadUrl", &M::DownloadURL),
      json::field("fileSize", &M::FileSize), json::field("sha256", &M::SHA256),
      json::field("signature", &M::Signature), json::field("mandatory", &M::Mandatory),
      json::field("minSupportedVersion", &M::MinSupportedVersion));
};

namespace brindlow::update {

namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Error DecodeManifest(std::string_view text, Manifest& out) { return json::Unmarshal(text, out); }

// A signature cannot cover itself, so it is blanked in a copy and the caller's manifest stays
// intact. The signer has to produce the same encoding with an empty signature; a difference in a
// single byte makes verification fail.
std::string signingBytes(const Manifest& m) {
  Manifest unsigned_copy = m;
  unsigned_copy.Signature.clear();
  return json::Marshal(unsigned_copy);
}

std::string EncodeManifest(const Manifest& m) { return json::Marshal(m); }

Error validateManifest(const Manifest& m) {
  // Checked before the comparison below, so compareVersions receives two well-formed versions. A
  // minimum equal to the release passes; a minimum of 1.3.0 for release 1.2.0 is refused.
  if (!isVersion(m.Version)) return Error::New("update manifest version is required and invalid");
  if (Blank(m.OS) || Blank(m.Arch)) return Error::New("update manifest platform is required");
  if (Blank(m.DownloadURL) || Blank(m.SHA256) || Blank(m.Signature) || Blank(m.MinSupportedVersion) ||
      m.FileSize <= 0) {
    return Error::New("update manifest required fields are missing");
  }
  if (!isVersion(m.MinSupportedVersion)) return Error::New("update manifest minimum version is invalid");
  if (compareVersions(m.MinSupportedVersion, m.Version) > 0) {
    return Error::New("update manifest minimum version exceeds release version");
  }
  // The white space is trimmed only for this check. The manifest keeps its original text, so code
  // comparing the digest must allow for it, and for hex digits in either case.
  if (!IsHex64(TrimSpace(m.SHA256))) return Error::New("update manifest SHA-256 is invalid");
  return {};
}

Error verifySignature(std::span<const unsigned char> public_key, const Manifest& m) {
  if (public_key.size() != 32) return Error::New("update public key is invalid");
  // Once the key length is right, every failure returns this one error, whether the Base64, the
  // OpenSSL setup or the signature itself was at fault.
  const Error failed = Error::New("update signature verification failed");
  auto signature = net::proxy::DecodeBase64(m.Signature);
  if (!signature) return failed;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  if (!key || !md) return failed;
  // Ed25519 does its own hashing, so OpenSSL requires a null digest here and supports only the
  // one-shot verify call, not incremental updates.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return failed;
  const std::string message = signingBytes(m);
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                  signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for
  // other errors, so a plain truth test would accept some failures.
  return ok == 1 ? Error{} : failed;
}

}  // namespace brindlow::update
