// The credential check of the HTTP forward proxy (Proxy-Authorization).
#pragma once

#include <string>
#include <string_view>

namespace brindlow::plugin {

enum class ProxyAuth {
  kPass,
  kFail,         // answer at once
  kFailDelayed,  // well-formed credentials that did not match: answer after 200 ms
};

// Nothing configured passes everything. Otherwise the header is split at its first
// blank (the scheme word is not looked at), the rest Base64-decoded and split at its
// first colon; user and password are compared in constant time.
ProxyAuth CheckProxyAuth(std::string_view user, std::string_view password, std::string_view header);

}  // namespace brindlow::plugin
