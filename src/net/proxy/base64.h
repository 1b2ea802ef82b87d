// Standard Base64 (with padding) for the proxy handshakes' header values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlow::net::proxy {

std::string EncodeBase64(std::string_view bytes);
// Strict: only the standard alphabet, length a multiple of four, padding at the end.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace brindlow::net::proxy
