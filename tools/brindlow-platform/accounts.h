// The accounts file (TOML) of the platform: per account its password hash, its
// nodes with their ryxc configuration texts, and optional polling and endpoint
// settings. See README.md for the format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlow::platform {

// Largest accounts file read (it is re-read on every change).
inline constexpr std::size_t kMaxAccountsFileSize = 4u << 20;

// The second listener's endpoint, for announceEndpoint.
inline constexpr std::string_view kAnnounceAlt = "alt";

// The nodes' subdomain host: the domains of account "name" are name.localhost and
// the names under it, those of no other account (see ryxs/account_scope.h).
inline constexpr std::string_view kAccountDomainHost = "localhost";

struct NodeText {
  std::string node;    // embedded node it runs on ("node1", ...)
  std::string config;  // ryxc configuration text (TOML); the platform fills the connection keys
  int tunnels = 0;     // proxies and visitors it declares (filled when loaded)
};

struct Account {
  std::string name;
  std::string password_hash;
  std::optional<std::int64_t> refresh_interval_seconds;
  std::string announce_endpoint;  // "", "alt", or an https URL
  std::vector<NodeText> nodes;

  int Tunnels() const;
};

struct Accounts {
  std::vector<Account> list;
  const Account* Find(std::string_view name) const;
  Account* Find(std::string_view name);
};

// 1..64 characters of letters, digits, ".", "_", "-" and "@".
bool ValidAccountName(std::string_view name);

// Reads and checks the whole text: every account and node text must be valid (the
// domains of its tunnels the account's own), no account name may be another's name
// followed by a dot (their proxy names could not be told apart), or the first
// problem is returned and nothing is kept.
Result<Accounts> ParseAccounts(std::string_view text);
Result<Accounts> LoadAccountsFile(const std::string& path);

// The TOML text of `accounts`, configuration texts as multi-line strings.
std::string FormatAccounts(const Accounts& accounts);
// Writes the file whole (a new file renamed over the old one, mode 0600).
Error WriteAccountsFile(const std::string& path, const Accounts& accounts);

}  // namespace brindlow::platform
