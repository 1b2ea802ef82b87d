// brindlow-release: makes a release for the update. It packs the program, fills
// the manifest's size and SHA-256 from the package, signs the manifest with an
// Ed25519 private key (PEM) and writes both into the output folder:
//
//   brindlow-release --key release.pem --binary build/brindlow --version 1.4.2 \
//       --base-url https://releases.example/download --out dist [--format zip|tar.gz]
//       [--os linux] [--arch amd64] [--min-supported 1.0.0] [--mandatory]
//
// zip (the desktop's package) holds "Brindlow/brindlow"; tar.gz holds "ryxc".
// The manifest is "desktop-update-OS-ARCH.json" or "ryxc-update-OS-ARCH.json".
#include <CLI/CLI.hpp>
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "base/error.h"
#include "base/hex.h"
#include "net/proxy/base64.h"
#include "update/manifest.h"
#include "update/platform.h"
#include "update/sources.h"
#include "update/version.h"

namespace {

using brindlow::Error;

// Lets unique_ptr release the key through OpenSSL, so each early return frees it.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Loads the whole file into memory. Binary mode keeps the bytes unchanged, which matters because
// the package's size and hash are taken from this result.
brindlow::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

brindlow::Result<Pkey> ReadSigningKey(const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem) return pem.error();
  // The BIO reads straight from pem's buffer without copying it, so pem has to outlive it; being
  // declared earlier, pem is destroyed later.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  // With no passphrase callback given, OpenSSL's default one asks at the terminal if the key is
  // encrypted.
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error::New(path + " holds no PEM private key");
  // Sign relies on this check: its 64-byte buffer and missing digest fit Ed25519, while an RSA
  // key, for example, would need a larger buffer.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error::New(path + " is not an Ed25519 key");
  return key;
}

// Returns the signature as Base64 text. Ed25519 does its own hashing, so the digest argument is
// null and the message goes through the one-shot EVP_DigestSign; OpenSSL offers no piecewise
// update for it.
brindlow::Result<std::string> Sign(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  // Goes in as the buffer's capacity and comes out as the length written.
  std::size_t len = sizeof(sig);
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Error::New("signing failed");
  }
  return brindlow::net::proxy::EncodeBase64(std::string_view(reinterpret_cast<const char*>(sig), len));
}

// One executable entry (0755) in a ZIP or a gzip-compressed tar.
Error WritePackage(const std::string& path, bool zip, const std::string& entry_name, const std::string& data) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (zip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_add_filter_gzip(a.get());
    // Restricted pax writes plain ustar headers and adds extended ones only where an entry needs
    // them.
    archive_write_set_format_pax_restricted(a.get());
  }
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) {
    return Error::New("create " + path + ": " + archive_error_string(a.get()));
  }
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(e.get(), entry_name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0755);
  // The size must be set before the header is written, because a tar header carries it ahead of
  // the data.
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
  // The conditions run left to right and stop at the first failure: header, data, close. The
  // explicit close matters, since it flushes the compressor and writes the archive's end, and an
  // error there would go unseen if closing were left to archive_write_free.
  if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
      archive_write_data(a.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size()) ||
      archive_write_close(a.get()) != ARCHIVE_OK) {
    return Error::New("write " + path + ": " + archive_error_string(a.get()));
  }
  return {};
}

}  // namespace

// Checks the arguments, the key and the program before creating the output folder, so a mistake in
// them leaves nothing behind. Then it writes the package, describes it in the manifest, signs that
// and writes it out. Failures after parsing print one line to stderr and exit with status 1.
int main(int argc, char** argv) {
  CLI::App app{"Makes a signed release for the update"};
  std::string key_file, binary, version, base_url, out_dir, format = "zip", min_supported;
  const auto running = brindlow::update::RunningPlatform();
  // Defaults to the machine the tool runs on; --os and --arch are needed when releasing for
  // another one.
  std::string os = running.os, arch = running.arch;
  bool mandatory = false;
  app.add_option("--key", key_file, "Ed25519 private key (PEM) that signs the manifest")->required();
  app.add_option("--binary", binary, "the program to release")->required();
  app.add_option("--version", version, "release version, e.g. 1.4.2")->required();
  app.add_option("--base-url", base_url, "HTTPS address the package will be served under")->required();
  app.add_option("--out", out_dir, "output folder")->required();
  app.add_option("--format", format, "zip (desktop) or tar.gz (ryxc)")->check(CLI::IsMember({"zip", "tar.gz"}));
  app.add_option("--os", os, "platform of the release");
  app.add_option("--arch", arch, "processor architecture of the release");
  app.add_option("--min-supported", min_supported, "oldest supported client version (default: the release)");
  app.add_flag("--mandatory", mandatory, "mark the update compulsory");
  // Returns from main by itself when parsing fails or help is asked for.
  CLI11_PARSE(app, argc, argv);

  auto fail = [](const std::string& why) {
    std::cerr << "brindlow-release: " << why << "\n";
    return 1;
  };
  if (!brindlow::update::isVersion(version)) return fail("invalid version " + version);
  // Without --min-supported the release itself becomes the oldest supported version, so the
  // manifest declares all earlier clients unsupported.
  if (min_supported.empty()) min_supported = version;
  if (!brindlow::update::isVersion(min_supported)) return fail("invalid minimum version " + min_supported);
  while (base_url.ends_with('/')) base_url.pop_back();
  if (auto err = brindlow::update::validateHTTPS(base_url)) return fail(err.text());
  auto key = ReadSigningKey(key_file);
  if (!key) return fail(key.error().text());
  auto program = ReadFile(binary);
  if (!program) return fail(program.error().text());
  if (program->empty()) return fail(binary + " is empty");

  // The option check admits only "zip" and "tar.gz", so false means tar.gz throughout.
  const bool zip = format == "zip";
  const std::string plain = brindlow::update::NormalizeVersion(version);
  // With a normalized version of 1.4.2 on linux and amd64, this gives
  // "brindlow-1.4.2-linux-amd64.zip" or "ryxc-1.4.2-linux-amd64.tar.gz".
  const std::string package_name =
      (zip ? "brindlow-" : "ryxc-") + plain + "-" + os + "-" + arch + (zip ? ".zip" : ".tar.gz");
  // Holds no version, so the name stays the same from release to release and a new manifest
  // replaces the old one in the same folder.
  const std::string manifest_name = (zip ? "desktop-update-" : "ryxc-update-") + os + "-" + arch + ".json";
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) return fail("create " + out_dir + ": " + ec.message());
  const std::string package_path = (std::filesystem::path(out_dir) / package_name).string();
  if (auto err = WritePackage(package_path, zip, zip ? "Brindlow/brindlow" : "ryxc", *program)) return fail(err.text());
  // Read back from disk because size and SHA-256 must describe the compressed file that clients
  // download, not the program inside it.
  auto package = ReadFile(package_path);
  if (!package) return fail(package.error().text());

  brindlow::update::Manifest m;
  m.UpdateAvailable = true;
  m.Version = version;
  m.OS = os;
  m.Arch = arch;
  m.DownloadURL = base_url + "/" + package_name;
  m.FileSize = static_cast<std::int64_t>(package->size());
  m.SHA256 = brindlow::Sha256Hex(*package);
  m.Mandatory = mandatory;
  m.MinSupportedVersion = min_supported;
  // The signature is still empty at this point, so the error for missing fields is let through;
  // any other fault stops the run before signing. The comparison is by text and has to match
  // validateManifest's wording exactly.
  if (auto err = brindlow::update::validateManifest(m); err && err.text() != "update manifest required fields are missing") {
    return fail(err.text());
  }
  // Every field the signature covers must be final by now, as a later change would make it fail to
  // verify. Only Signature is set afterwards.
  auto signature = Sign(key->get(), brindlow::update::signingBytes(m));
  if (!signature) return fail(signature.error().text());
  m.Signature = *signature;
  // The full check, now with the signature in place and no error excused. A field that is really
  // missing is caught here.
  if (auto err = brindlow::update::validateManifest(m)) return fail(err.text());
  const std::string manifest_path = (std::filesystem::path(out_dir) / manifest_name).string();
  // The manifest is written last, so a failure in an earlier step can leave a package behind but
  // no manifest pointing to it.
  std::ofstream(manifest_path, std::ios::binary) << brindlow::update::EncodeManifest(m);
  std::cout << manifest_path << "\n" << package_path << "\n";
  return 0;
}
