/*
 * Builds the paths of the state folder, checks what is already there and generates what is
 * missing. PrepareState goes in a fixed order: folder, ownership checks on the existing files, CA,
 * server certificate, capability key, accounts. The checks come first so that nothing is read from
 * or written into a folder that fails them, and the CA comes before the server certificate because
 * it signs it. The first error ends the run; files made up to then stay and are kept by the next
 * start.
 */
#include "state_dir.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/hex.h"
#include "accounts.h"
#include "file_util.h"
#include "pki.h"

namespace brindlow::platform {

namespace fs = std::filesystem;

namespace {

// lstat, so a link counts as existing (and is then refused, not followed).
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type bits that st_mode also carries, so a regular file with mode 0100644
// prints as "0644".
std::string Octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Refuses what another user owns or may write; for a secret, also what others may read.
Error CheckOwnership(const std::string& path, const struct stat& st, bool secret) {
  // The effective user is compared, since that is the one new files are created as.
  if (st.st_uid != ::geteuid()) {
    return Error::New(path + " is owned by another user (uid " + std::to_string(st.st_uid) + ", not " +
                      std::to_string(::geteuid()) + "); it is not used");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::New(path + " is writable by group or others (mode " + Octal(st.st_mode) + "); it is not used: " +
                      (S_ISDIR(st.st_mode) ? "chmod 700 it" : "chmod go-w it"));
  }
  if (secret && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return Error::New(path + " is readable by group or others (mode " + Octal(st.st_mode) +
                      "); it is not used: chmod 600 it, and replace the secret if others have read it");
  }
  return {};
}

Error CheckFolder(const std::string& path) {
  struct stat st {};
  // stat follows links, so the state folder itself may be a link to a folder; the target is what
  // gets checked. The files inside are held to lstat instead.
  if (::stat(path.c_str(), &st) != 0) return Error::New("cannot read state folder " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error::New(path + " is not a folder");
  return CheckOwnership(path, st, false);
}

}  // namespace

Error CheckStateFile(const std::string& path, bool secret) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file passes, because PrepareState creates it after the checks. Any other lstat
    // failure is an error, so an unreadable path is not mistaken for a missing one.
    if (errno == ENOENT) return {};
    return Error::New("cannot read " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Error::New(path + " is not a regular file (a link or other kind); it is not used");
  return CheckOwnership(path, st, secret);
}

StatePaths PathsOf(const std::string& dir) {
  std::error_code ec;
  fs::path base = fs::absolute(dir, ec);
  // If the absolute path cannot be worked out, the path is used as given and stays relative to the
  // working directory.
  if (ec) base = dir;
  base = base.lexically_normal();
  if (base.has_parent_path() && !base.has_filename()) base = base.parent_path();  // "state/" is "state"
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
  // Lets the steps below report without testing for a null note, which is the default.
  auto say = [note](const std::string& line) {
    if (note != nullptr) note(line);
  };
  std::error_code ec;
  if (!fs::exists(p.dir, ec)) {
    // The parents as usual; the folder itself never with more than 0700, even briefly.
    fs::create_directories(fs::path(p.dir).parent_path(), ec);
    // EEXIST is accepted because another process may have made the folder since the exists test;
    // CheckFolder then judges it like any folder found in place.
    if (ec || (::mkdir(p.dir.c_str(), 0700) != 0 && errno != EEXIST)) {
      return Error::New("cannot create state folder " + p.dir + ": " + (ec ? ec.message() : std::strerror(errno)));
    }
    say("created state folder " + p.dir);
  }
  if (auto err = CheckFolder(p.dir)) return err;
  const std::pair<const std::string*, bool> files[] = {
      {&p.ca_cert, false},       {&p.ca_key, true},         {&p.server_cert, false},
      {&p.server_key, true},     {&p.capability_key, true}, {&p.accounts, true},
  };
  // All six files are checked before the first one is generated, so one bad file stops the start
  // with nothing new written.
  for (const auto& [path, secret] : files) {
    if (auto err = CheckStateFile(*path, secret)) return err;
  }

  // A new CA invalidates the old server certificate, so both are made together.
  bool new_ca = false;
  // Certificate and key only work as a pair, so losing either replaces both. If ca.key is gone but
  // ca.crt remains, ca.crt is overwritten and clients that trusted the old one must be given the
  // new one.
  if (!Exists(p.ca_cert) || !Exists(p.ca_key)) {
    auto ca = GenerateCA("brindlow-platform local CA");
    if (!ca) return ca.error();
    if (auto err = WriteFileAtomically(p.ca_key, ca->key_pem, 0600)) return err;
    if (auto err = WriteFileAtomically(p.ca_cert, ca->cert_pem, 0644)) return err;
    new_ca = true;
    say("generated CA " + p.ca_cert);
  }
  if (new_ca || !Exists(p.server_cert) || !Exists(p.server_key)) {
    // The CA is read back from disk, so a CA made just now and one kept from an earlier start take
    // the same path.
    auto cert_pem = ReadSmallFile(p.ca_cert, 1 << 20);
    if (!cert_pem) return cert_pem.error();
    auto key_pem = ReadSmallFile(p.ca_key, 1 << 20);
    if (!key_pem) return key_pem.error();
    // Clients must connect by one of these names or addresses; a different host name would not
    // match the certificate.
    auto server = IssueServerCertificate(PemPair{*cert_pem, *key_pem}, {"localhost"}, {"127.0.0.1", "::1"});
    if (!server) return server.error();
    if (auto err = WriteFileAtomically(p.server_key, server->key_pem, 0600)) return err;
    if (auto err = WriteFileAtomically(p.server_cert, server->cert_pem, 0644)) return err;
    say("generated server certificate " + p.server_cert + " for 127.0.0.1, ::1 and localhost");
  }
  if (!Exists(p.capability_key)) {
    unsigned char raw[32];
    // RAND_bytes returns 1 only on success; with any other result raw may not be random and must
    // not become a key.
    if (RAND_bytes(raw, sizeof raw) != 1) return Error::New("no randomness for the capability key");
    if (auto err = WriteFileAtomically(p.capability_key, HexEncode(raw) + "\n", 0600)) return err;
    say("generated capability key " + p.capability_key);
  }
  // An existing accounts file is never rewritten here, only a missing one is created.
  if (!Exists(p.accounts)) {
    if (auto err = WriteAccountsFile(p.accounts, Accounts{})) return err;
    say("created empty accounts file " + p.accounts);
  }
  return p;
}

}  // namespace brindlow::platform
