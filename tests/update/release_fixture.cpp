/*
 * Makes the signed releases that the update tests feed to the code under test. A ReleaseKey owns
 * one fresh Ed25519 key pair. Signed stores a signature over the manifest's signing bytes, and
 * ManifestText then puts that signature into the JSON text, so signing has to come first. Both
 * package functions go through one archive writer that works in memory, and the package must exist
 * before a manifest can state its size and digest.
 */
#include "update/release_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/strings.h"
#include "net/proxy/base64.h"

namespace brindlow::test {

// Each object gets its own random key, so two of them serve as the right and the wrong signer.
// When the constructor throws, the destructor does not run, and there is no key to free.
ReleaseKey::ReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (key_ == nullptr) throw std::runtime_error("Ed25519 key generation failed");
}

ReleaseKey::~ReleaseKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::vector<unsigned char> ReleaseKey::PublicKey() const {
  std::vector<unsigned char> out(32);
  // Goes in as the room in the buffer and comes back as the number of bytes written, which the
  // resize then applies.
  std::size_t len = out.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), out.data(), &len);
  out.resize(len);
  return out;
}

std::string ReleaseKey::PublicKeyBase64() const {
  const auto raw = PublicKey();
  return net::proxy::EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string ReleaseKey::PrivateKeyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  const bool ok = bio != nullptr && PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key_), nullptr, nullptr, 0,
                                                             nullptr, nullptr) == 1;
  std::string out;
  if (ok) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes must be copied before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  if (!ok) throw std::runtime_error("writing the private key failed");
  return out;
}

std::string ReleaseKey::Sign(const std::string& message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof(sig);
  // No digest is named because Ed25519 does its own hashing. OpenSSL offers it only through the
  // one-shot EVP_DigestSign, not through update and final calls.
  const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
                  EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  return net::proxy::EncodeBase64(std::string_view(reinterpret_cast<const char*>(sig), len));
}

update::Manifest ReleaseKey::Signed(update::Manifest m) const {
  // The signing bytes hold an empty signature whatever m carries, so a manifest that is already
  // signed can be signed again.
  m.Signature = Sign(update::signingBytes(m));
  return m;
}

std::string ManifestText(const update::Manifest& m) {
  std::string text = update::signingBytes(m);
  const std::string empty = "\"signature\":\"\"";
  const std::size_t at = text.find(empty);
  if (at == std::string::npos) throw std::runtime_error("no signature member in " + text);
  // Base64 has no character that JSON must escape, so the signature goes in as it is. Every other
  // byte stays as it was signed.
  return text.replace(at, empty.size(), "\"signature\":\"" + m.Signature + "\"");
}

namespace {

std::string WriteArchive(const std::vector<PackageEntry>& entries, bool zip) {
  std::vector<char> buf(1 << 22);
  std::size_t used = 0;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // A value of 1 leaves the last block without padding, so the package size is that of the archive
  // itself.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("archive_write_open_memory failed");
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0755);
    switch (e.type) {
      case PackageEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case PackageEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link_target.c_str());
        break;
      case PackageEntry::kDirectory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case PackageEntry::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link_target.c_str());
        // A hard link carries no data of its own; its content is that of the entry it names.
        archive_entry_set_size(entry, 0);
        break;
    }
    archive_write_header(a, entry);
    if (e.type == PackageEntry::kFile && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and brings `used` to its final value, so it must come
  // before the bytes are copied out.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace

std::string TarGz(const std::vector<PackageEntry>& entries) { return WriteArchive(entries, false); }
std::string ZipArchive(const std::vector<PackageEntry>& entries) { return WriteArchive(entries, true); }

std::vector<std::string> FolderListing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // The directory iterator gives no fixed order, so the names are sorted to let tests compare
  // whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brindlow::test
