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
Result<StatePaths> PrepareState(const std::string& dir, void (*note)(const std::string&) = nullptr);

}  // namespace brindlow::platform
