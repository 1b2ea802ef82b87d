// Basic credentials of a request (Authorization / Proxy-Authorization) and their check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlow::ryxs::vhost {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The user and password of a "Basic <base64(user:password)>" value; nothing for any
// other scheme or a malformed value. The scheme name is compared without case.
std::optional<BasicCredentials> ParseBasicAuth(std::string_view header_value);

// True when the header carries exactly this user and password. The comparison takes
// the same time wherever the values differ and whatever their lengths, so a caller
// cannot learn the secret byte by byte.
bool CheckBasicAuth(std::string_view header_value, std::string_view user, std::string_view password);

}  // namespace brindlow::ryxs::vhost
