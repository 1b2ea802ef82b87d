#include "login_password.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/strings.h"
#include "cli/password_prompt.h"
#include "desktop/keyring.h"

namespace ryxc {

namespace {

using namespace brindlow::cli;

// A password longer than this is no password but a wrong file.
constexpr std::size_t kMaxPasswordBytes = 4096;

enum class FileRead { kGot, kAbsent, kFailed };

// The credential file systemd put in place for the unit: the password, a trailing
// line end dropped.
FileRead ReadCredential(std::string& out) {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0') return FileRead::kAbsent;
  const std::string path = std::string(dir) + "/" + kPasswordCredential;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileRead::kAbsent;
    std::cerr << "ryxc login: cannot read the credential " << path << ": " << std::strerror(errno) << "\n";
    return FileRead::kFailed;
  }
  std::string text(kMaxPasswordBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxPasswordBytes) {
    std::cerr << "ryxc login: the credential " << path << " is larger than " << kMaxPasswordBytes << " bytes\n";
    return FileRead::kFailed;
  }
  text.resize(got);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  out = std::move(text);
  return FileRead::kGot;
}

}  // namespace

SignIn ReadSignIn(const PasswordSource& source, const StopSignals& signals) {
  SignIn in{SignIn::kFailed, std::string(brindlow::TrimSpace(source.account)), {}};
  if (source.keyring) {
    auto remembered = brindlow::desktop::systemCredentials().Load();
    if (!remembered.ok()) {
      std::cerr << "ryxc login: no account remembered in the keyring: " << remembered.error().text() << "\n";
      return in;
    }
    if (!in.account.empty() && in.account != remembered->Account) {
      std::cerr << "ryxc login: the keyring remembers another account than " << in.account << "\n";
      return in;
    }
    in.account = remembered->Account;
    in.password = remembered->Password;
    in.end = SignIn::kGot;
    return in;
  }
  if (source.account.empty()) {
    std::cerr << "ryxc login: --account is required (or --keyring for the account the window remembered)\n";
    return in;
  }
  switch (ReadCredential(in.password)) {
    case FileRead::kGot:
      in.end = SignIn::kGot;
      return in;
    case FileRead::kFailed:
      return in;
    case FileRead::kAbsent:
      break;
  }
  if (const char* env = std::getenv("RYXC_PASSWORD"); env != nullptr && *env != '\0') {
    in.password = env;
    // Nothing started from here on (plugins, helpers) inherits it.
    ::unsetenv("RYXC_PASSWORD");
    in.end = SignIn::kGot;
    return in;
  }
  PromptResult r = PromptPassword("Password for " + in.account + ": ", signals.fd());
  switch (r.outcome) {
    case PromptOutcome::kRead:
      in.password = std::move(r.password);
      in.end = SignIn::kGot;
      return in;
    case PromptOutcome::kNoTerminal:
      std::cerr << "ryxc login: no password: set RYXC_PASSWORD or run on a terminal to be asked\n";
      return in;
    case PromptOutcome::kInterrupted:
      // Taken here: left pending, it would end the process once the mask is restored.
      signals.Take();
      in.end = SignIn::kStopped;
      return in;
    case PromptOutcome::kFailed:
      break;
  }
  std::cerr << "ryxc login: cannot read the password from the terminal: " << std::strerror(errno) << "\n";
  return in;
}

}  // namespace ryxc
