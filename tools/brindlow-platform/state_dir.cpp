#include "state_dir.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/hex.h"
#include "accounts.h"
#include "file_util.h"
#include "pki.h"

namespace brindlow::platform {

namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

StatePaths PathsOf(const std::string& dir) {
  std::error_code ec;
  fs::path base = fs::absolute(dir, ec);
  if (ec) base = dir;
  base = base.lexically_normal();
  StatePaths p;
  p.dir = base.string();
  p.ca_cert = (base / "ca.crt").string();
  p.ca_key = (base / "ca.key").string();
  p.server_cert = (base / "server.crt").string();
  p.server_key = (base / "server.key").string();
  p.capability_key = (base / "capability.key").string();
  p.accounts = (base / "accounts.toml").string();
  return p;
}

Result<StatePaths> PrepareState(const std::string& dir, void (*note)(const std::string&)) {
  if (dir.empty()) return Error::New("the state folder must be given (--state DIR)");
  StatePaths p = PathsOf(dir);
  auto say = [note](const std::string& line) {
    if (note != nullptr) note(line);
  };
  std::error_code ec;
  if (!fs::exists(p.dir, ec)) {
    fs::create_directories(p.dir, ec);
    if (ec) return Error::New("cannot create state folder " + p.dir + ": " + ec.message());
    ::chmod(p.dir.c_str(), 0700);
    say("created state folder " + p.dir);
  }
  if (!fs::is_directory(p.dir, ec)) return Error::New(p.dir + " is not a folder");

  // A new CA invalidates the old server certificate, so both are made together.
  bool new_ca = false;
  if (!Exists(p.ca_cert) || !Exists(p.ca_key)) {
    auto ca = GenerateCA("brindlow-platform local CA");
    if (!ca) return ca.error();
    if (auto err = WriteFileAtomically(p.ca_key, ca->key_pem, 0600)) return err;
    if (auto err = WriteFileAtomically(p.ca_cert, ca->cert_pem, 0644)) return err;
    new_ca = true;
    say("generated CA " + p.ca_cert);
  }
  if (new_ca || !Exists(p.server_cert) || !Exists(p.server_key)) {
    auto cert_pem = ReadSmallFile(p.ca_cert, 1 << 20);
    if (!cert_pem) return cert_pem.error();
    auto key_pem = ReadSmallFile(p.ca_key, 1 << 20);
    if (!key_pem) return key_pem.error();
    auto server = IssueServerCertificate(PemPair{*cert_pem, *key_pem}, {"localhost"}, {"127.0.0.1", "::1"});
    if (!server) return server.error();
    if (auto err = WriteFileAtomically(p.server_key, server->key_pem, 0600)) return err;
    if (auto err = WriteFileAtomically(p.server_cert, server->cert_pem, 0644)) return err;
    say("generated server certificate " + p.server_cert + " for 127.0.0.1, ::1 and localhost");
  }
  if (!Exists(p.capability_key)) {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return Error::New("no randomness for the capability key");
    if (auto err = WriteFileAtomically(p.capability_key, HexEncode(raw) + "\n", 0600)) return err;
    say("generated capability key " + p.capability_key);
  }
  if (!Exists(p.accounts)) {
    if (auto err = WriteAccountsFile(p.accounts, Accounts{})) return err;
    say("created empty accounts file " + p.accounts);
  }
  return p;
}

}  // namespace brindlow::platform
