// The text a client receives for one node: the account's ryxc text with the keys
// that only the platform knows filled in (where the node listens, its token and
// the CA that signed its certificate). Whatever the account's text says for those
// keys is replaced.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::platform {

struct NodeAccess {
  std::string name;         // "node1", ...
  std::string server_addr;  // serverAddr
  int server_port = 0;      // serverPort
  int vhost_http_port = 0;  // for the ready line only
  std::string token;        // auth.token (method "token")
  std::string ca_file;      // transport.tls.trustedCaFile
};

// TOML in, TOML out (the keys are re-ordered by the TOML writer). `user` becomes the
// account's name: the node's capability check admits that user only.
Result<std::string> ComposeNodeText(std::string_view account_text, const NodeAccess& access,
                                    std::string_view account);

}  // namespace brindlow::platform
