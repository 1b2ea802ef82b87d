// MD4 (RFC 1320). NTLM needs it for the password hash; OpenSSL 3 keeps it only in
// its legacy provider, which a process should not have to load for one hash.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brindlow::net::proxy {

std::array<std::uint8_t, 16> Md4(std::string_view data);

}  // namespace brindlow::net::proxy
