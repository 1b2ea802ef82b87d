// What a release publisher makes, for the update tests: an Ed25519 key pair,
// signed manifest texts and tar.gz packages.
#pragma once

#include <string>
#include <vector>

#include "update/manifest.h"

namespace brindlow::test {

class ReleaseKey {
 public:
  ReleaseKey();
  ~ReleaseKey();
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;

  std::vector<unsigned char> PublicKey() const;
  // The public key as the program's settings hold it: standard Base64 of its 32 bytes.
  std::string PublicKeyBase64() const;
  // The private key as PEM (PKCS #8), as brindlow-release reads it.
  std::string PrivateKeyPem() const;
  // Base64 of the Ed25519 signature over `message`.
  std::string Sign(const std::string& message) const;
  // The manifest signed over its signing bytes.
  update::Manifest Signed(update::Manifest m) const;

 private:
  void* key_;  // EVP_PKEY
};

// The manifest as JSON, in the order and form the publisher signs (with its signature).
std::string ManifestText(const update::Manifest& m);

struct PackageEntry {
  std::string name;
  std::string data;
  enum Type { kFile, kSymlink, kDirectory, kHardlink } type = kFile;
  std::string link_target;
};

// A gzip-compressed tar holding the entries in order.
std::string TarGz(const std::vector<PackageEntry>& entries);
// A ZIP archive holding the entries in order.
std::string ZipArchive(const std::vector<PackageEntry>& entries);

// Every file name in a folder (not recursive), sorted.
std::vector<std::string> FolderListing(const std::string& dir);

}  // namespace brindlow::test
