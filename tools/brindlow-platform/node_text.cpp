/*
 * Parses the account's TOML into a table, overwrites the user, address, token and CA keys in
 * place, making the tables they sit in where absent, and writes the result back as text.
 */
#include "node_text.h"

#include <toml++/toml.h>

#include "toml_write.h"

namespace brindlow::platform {

namespace {

// The sub-table `key` of `parent`, made when absent; nullptr when `key` holds a value
// that is not a table.
toml::table* SubTable(toml::table& parent, std::string_view key) {
  // as_table gives nullptr for a plain value, so `auth = "x"` is reported as an error by
  // ComposeNodeText and not silently replaced.
  if (toml::node* existing = parent.get(key)) return existing->as_table();
  auto [it, inserted] = parent.insert(key, toml::table{});
  return it->second.as_table();
}

}  // namespace

Result<std::string> ComposeNodeText(std::string_view account_text, const NodeAccess& access,
                                    std::string_view account) {
  toml::table root;
  try {
    // Empty text parses to an empty table, and the result then holds the platform's keys alone.
    root = toml::parse(account_text);
  } catch (const toml::parse_error& e) {
    return Error::New("node text is not valid TOML: " + std::string(e.description()));
  }
  root.insert_or_assign("user", std::string(account));
  root.insert_or_assign("serverAddr", access.server_addr);
  root.insert_or_assign("serverPort", static_cast<std::int64_t>(access.server_port));
  toml::table* auth = SubTable(root, "auth");
  if (auth == nullptr) return Error::New("node text: auth must be a table");
  auth->insert_or_assign("method", "token");
  auth->insert_or_assign("token", access.token);
  // Removed so the token written above is the only one the text names.
  auth->erase("tokenSource");
  toml::table* transport = SubTable(root, "transport");
  if (transport == nullptr) return Error::New("node text: transport must be a table");
  toml::table* tls = SubTable(*transport, "tls");
  if (tls == nullptr) return Error::New("node text: transport.tls must be a table");
  tls->insert_or_assign("trustedCaFile", access.ca_file);
  return FormatToml(root);
}

}  // namespace brindlow::platform
