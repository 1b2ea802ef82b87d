/*
 * Turns the TOML text of the accounts file into a checked Accounts value and writes such a value
 * back. Reading stops at the first problem and returns an error naming the place, so a caller gets
 * either a complete list or none of it. Each account is checked as it is read, with its node
 * configs run through the client's own parser and validator; name clashes between accounts are
 * looked for once the list is complete. Tunnel counts are worked out during reading and are not
 * stored in the file. Writing does no checking of its own.
 */
#include "accounts.h"

#include <optional>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "bootstrap/endpoint.h"
#include "config/service_config.h"
#include "file_util.h"
#include "msg/msg.h"
#include "password_hash.h"
#include "ryxs/account_scope.h"
#include "toml_write.h"

namespace brindlow::platform {

namespace {

// The TOML library reports syntax errors by exception.
Result<toml::table> ParseToml(std::string_view text, std::string_view what) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The line counts within the text passed in. For a node's config that is a line of the config
    // string, not of the accounts file.
    return Error::New(std::string(what) + " is not valid TOML: " + std::string(e.description()) + " (line " +
                      std::to_string(e.source().begin.line) + ")");
  }
}

Error Problem(const std::string& where, const std::string& what) { return Error::New(where + ": " + what); }

// Parses and validates one node's text as the client will, and counts its tunnels.
// The domains of its tunnels must be the account's, as its node will demand.
Result<int> CheckNodeText(std::string_view text, std::string_view account) {
  // This pass is for syntax errors alone, reported with their line; the table is dropped and the
  // text parsed again below.
  if (auto err = ParseToml(text, "config").error()) return err;
  auto parsed = config::parseClientContent(text);
  if (!parsed) return parsed.error();
  auto [warnings, err] = config::validation::ValidateAllClientConfig(&parsed->cfg, parsed->proxyCfgs,
                                                                      parsed->visitorCfgs);
  (void)warnings;
  // Warnings do not refuse a config, errors do.
  if (err) return err;
  for (const auto& p : parsed->proxyCfgs) {
    // The domains are read from the message the proxy would send, not from its config. A subdomain
    // "web" is checked as "web." followed by kAccountDomainHost.
    msg::NewProxy m;
    p->MarshalToMsg(m);
    std::vector<std::string> domains = m.CustomDomains;
    if (!m.SubDomain.empty()) domains.push_back(m.SubDomain + "." + std::string(kAccountDomainHost));
    for (const auto& d : domains) {
      if (auto refused = ryxs::CheckAccountDomain(account, kAccountDomainHost, d)) {
        return Error::Wrap("proxy " + m.ProxyName, refused);
      }
    }
  }
  // Visitors count as tunnels too, although the domain check above covers proxies alone.
  return static_cast<int>(parsed->proxyCfgs.size() + parsed->visitorCfgs.size());
}

// An account named as another one followed by a dot and more ("a" and "a.b"): proxy
// "b.web" of the one and "web" of the other would both be "a.b.web".
Error CheckNamesApart(const Accounts& accounts) {
  // The views point into the names of accounts, which stays unchanged while the set lives.
  std::set<std::string_view> names;
  for (const auto& a : accounts.list) names.insert(a.name);
  for (const auto& a : accounts.list) {
    // Tries the part before each dot: "a.b.c" is looked up as "a" and then as "a.b". The part is
    // shorter than the whole name, so an account cannot clash with itself.
    for (auto dot = a.name.find('.'); dot != std::string::npos; dot = a.name.find('.', dot + 1)) {
      const std::string_view head = std::string_view(a.name).substr(0, dot);
      if (names.count(head) != 0) {
        return Problem("account " + a.name, "its name begins with the name of account " + std::string(head) +
                                                " and a dot, so the proxy names of the two could not be told apart");
      }
    }
  }
  return {};
}

// The text of a key that must hold text; a number or table there is a mistake to
// report, not an empty value to go on with.
std::optional<std::string> TextOf(const toml::node& value) {
  if (const auto* t = value.as_string()) return t->get();
  return std::nullopt;
}

}  // namespace

// Adds up the counts ParseAccounts stored; nodes filled in elsewhere must have theirs set for the
// sum to be right.
int Account::Tunnels() const {
  int n = 0;
  for (const auto& node : nodes) n += node.tunnels;
  return n;
}

// The result points into list, so do not hold on to it while accounts are added or removed. Names
// compare exactly, including case.
const Account* Accounts::Find(std::string_view name) const {
  for (const auto& a : list) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Account* Accounts::Find(std::string_view name) {
  // The cast to const selects the other overload; without it this function would call itself
  // forever. Casting const away again is valid because this object is not const here.
  return const_cast<Account*>(static_cast<const Accounts*>(this)->Find(name));
}

bool ValidAccountName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Written as ASCII ranges so that the locale has no say, as it would with std::isalnum.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

Result<Accounts> ParseAccounts(std::string_view text) {
  auto doc = ParseToml(text, "accounts file");
  if (!doc) return doc.error();
  const toml::table& root = *doc;
  for (const auto& [key, value] : root) {
    // Unknown keys are refused here and at both inner levels, so a misspelled key is reported
    // rather than ignored.
    if (key.str() != "accounts") return Error::New("accounts file: unknown key \"" + std::string(key.str()) + "\"");
  }
  Accounts out;
  const toml::node* list = root.get("accounts");
  // A file without the key, even an empty one, is a valid list of no accounts.
  if (list == nullptr) return out;
  const toml::array* arr = list->as_array();
  if (arr == nullptr) return Error::New("accounts file: \"accounts\" must be an array of tables ([[accounts]])");
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const toml::table* t = (*arr)[i].as_table();
    // Counts from 0 and serves until the name is known to be valid; later errors use the name.
    std::string where = "accounts[" + std::to_string(i) + "]";
    if (t == nullptr) return Problem(where, "must be a table");
    Account a;
    for (const auto& [key, value] : *t) {
      const std::string k(key.str());
      if (k == "name") {
        auto text = TextOf(value);
        if (!text) return Problem(where, "name must be text");
        a.name = std::move(*text);
      } else if (k == "passwordHash") {
        auto text = TextOf(value);
        if (!text) return Problem(where, "passwordHash must be text");
        a.password_hash = std::move(*text);
      } else if (k == "refreshIntervalSeconds") {
        auto v = value.value<std::int64_t>();
        // Up to one day in seconds. A value that is not a number, such as text, gives the same
        // error.
        if (!v || *v < 1 || *v > 86400) return Problem(where, "refreshIntervalSeconds must be 1..86400");
        a.refresh_interval_seconds = *v;
      } else if (k == "announceEndpoint") {
        auto text = TextOf(value);
        if (!text) return Problem(where, "announceEndpoint must be text");
        a.announce_endpoint = std::move(*text);
      } else if (k != "nodes") {
        return Problem(where, "unknown key \"" + k + "\"");
      }
    }
    // Also catches a missing name key, which leaves the name empty.
    if (!ValidAccountName(a.name)) {
      return Problem(where, "name must be 1..64 characters of letters, digits, '.', '_', '-', '@'");
    }
    where = "account " + a.name;
    if (out.Find(a.name) != nullptr) return Problem(where, "is listed twice");
    if (auto err = CheckPasswordHash(a.password_hash)) return Problem(where, "passwordHash: " + err.text());
    // Empty means not set and needs no check; kAnnounceAlt is a keyword rather than an address, so
    // it must skip the URL check.
    if (!a.announce_endpoint.empty() && a.announce_endpoint != kAnnounceAlt) {
      auto valid = bootstrap::validateEndpoint(a.announce_endpoint);
      if (!valid) return Problem(where, "announceEndpoint must be \"alt\" or an https URL");
    }
    // Nodes wait until the key loop is done because CheckNodeText needs the account's name,
    // already read and checked.
    if (const toml::node* nodes = t->get("nodes")) {
      const toml::array* na = nodes->as_array();
      if (na == nullptr) return Problem(where, "nodes must be an array of tables ([[accounts.nodes]])");
      for (std::size_t j = 0; j < na->size(); ++j) {
        const toml::table* nt = (*na)[j].as_table();
        // Nodes count from 1 in messages, unlike the account index above.
        const std::string nwhere = where + " node " + std::to_string(j + 1);
        if (nt == nullptr) return Problem(nwhere, "must be a table");
        NodeText n;
        for (const auto& [key, value] : *nt) {
          const std::string k(key.str());
          if (k == "node") {
            auto text = TextOf(value);
            if (!text) return Problem(nwhere, "node must be text");
            n.node = std::move(*text);
          } else if (k == "config") {
            auto text = TextOf(value);
            if (!text) return Problem(nwhere, "config must be text");
            n.config = std::move(*text);
          } else {
            return Problem(nwhere, "unknown key \"" + k + "\"");
          }
        }
        // Covers both a missing key and an empty text.
        if (n.node.empty()) n.node = "node1";
        auto tunnels = CheckNodeText(n.config, a.name);
        if (!tunnels) return Error::Wrap(nwhere, tunnels.error());
        n.tunnels = *tunnels;
        a.nodes.push_back(std::move(n));
      }
    }
    out.list.push_back(std::move(a));
  }
  // Must follow the loop: the account with the shorter name may be listed after the longer one.
  if (auto err = CheckNamesApart(out)) return err;
  return out;
}

Result<Accounts> LoadAccountsFile(const std::string& path) {
  auto text = ReadSmallFile(path, kMaxAccountsFileSize);
  if (!text) return text.error();
  return ParseAccounts(*text);
}

// Builds the file anew from the values, so comments and layout of a hand-edited file are lost.
// Unset optional keys are left out, and ParseAccounts reads them back as unset.
std::string FormatAccounts(const Accounts& accounts) {
  toml::array list;
  for (const auto& a : accounts.list) {
    toml::table t;
    t.insert("name", a.name);
    t.insert("passwordHash", a.password_hash);
    if (a.refresh_interval_seconds) t.insert("refreshIntervalSeconds", *a.refresh_interval_seconds);
    if (!a.announce_endpoint.empty()) t.insert("announceEndpoint", a.announce_endpoint);
    toml::array nodes;
    for (const auto& n : a.nodes) {
      toml::table nt;
      nt.insert("node", n.node);
      nt.insert("config", n.config);
      nodes.push_back(std::move(nt));
    }
    if (!nodes.empty()) t.insert("nodes", std::move(nodes));
    list.push_back(std::move(t));
  }
  toml::table root;
  root.insert("accounts", std::move(list));
  std::ostringstream out;
  out << "# brindlow-platform accounts. Edit freely: the running platform re-reads this file\n"
         "# when it changes (a bad edit is refused and the previous accounts stay in use).\n"
         "# Passwords are stored only as hashes; set them with `brindlow-platform add-account`.\n\n";
  out << FormatToml(root);
  return out.str();
}

Error WriteAccountsFile(const std::string& path, const Accounts& accounts) {
  // The file holds password hashes, so mode 0600 gives access to its owner alone.
  return WriteFileAtomically(path, FormatAccounts(accounts), 0600);
}

}  // namespace brindlow::platform
