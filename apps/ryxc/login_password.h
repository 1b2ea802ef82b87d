// Where `ryxc login` takes the account's password from, never the command line:
// the keyring entry the window remembered (--keyring), a systemd credential
// ($CREDENTIALS_DIRECTORY/ryxc-password, for the agent unit), RYXC_PASSWORD, or a
// prompt on the terminal, in that order.
#pragma once

#include <string>

#include "cli/stop_signals.h"

namespace ryxc {

// The file name of the credential in $CREDENTIALS_DIRECTORY.
inline constexpr const char* kPasswordCredential = "ryxc-password";

struct PasswordSource {
  bool keyring = false;  // --keyring
  std::string account;   // --account; with --keyring it may be empty (the remembered one is used)
};

struct SignIn {
  enum End { kGot, kStopped, kFailed } end = kFailed;  // kStopped: a stop signal came at the prompt
  std::string account;
  std::string password;
};

// Reads the account and password; on kFailed the reason has been printed to standard
// error. A stop signal at the prompt is taken from signals.
SignIn ReadSignIn(const PasswordSource& source, const brindlow::cli::StopSignals& signals);

}  // namespace ryxc
