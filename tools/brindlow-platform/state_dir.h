// The platform's state folder: its CA, the server certificate the CA signed, the
// secret run-time capabilities are minted with, and the accounts file. What is
// missing is made on first start; what exists is kept.
#pragma once

#include <string>

#include "base/error.h"

namespace brindlow::platform {

struct StatePaths {
  std::string dir;
  std::string ca_cert;         // ca.crt — what clients trust
  std::string ca_key;          // ca.key (0600)
  std::string server_cert;     // server.crt — 127.0.0.1, ::1, localhost
  std::string server_key;      // server.key (0600)
  std::string capability_key;  // capability.key (0600)
  std::string accounts;        // accounts.toml (0600)
};

// Absolute paths inside `dir` (nothing is touched).
StatePaths PathsOf(const std::string& dir);

// Creates the folder (0700) and whatever of the files above is missing. Each step
// made is reported through `note` (a human-readable line, never a secret).
//
// What exists is used only when nobody else could have put it there or read it:
// the folder and every file must belong to this user and be writable by nobody
// else, the keys and the accounts must be readable by nobody else, and files must
// be plain files (no links). Otherwise the error names the path and what is wrong.
Result<StatePaths> PrepareState(const std::string& dir, void (*note)(const std::string&) = nullptr);

// The same check for one existing file of the folder (a `secret` must not be
// readable by others either); nothing when it passes or does not exist.
Error CheckStateFile(const std::string& path, bool secret);

}  // namespace brindlow::platform
