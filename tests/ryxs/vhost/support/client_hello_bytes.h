// TLS ClientHello bytes for tests: a real one made by OpenSSL, and hand-built ones with
// exactly the fields a case needs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brindlow::test {

// The first flight of an OpenSSL client (TLS records) with this SNI (none when null).
std::string RealClientHello(const char* server_name);

// The body of a ClientHello (version, random, session id, one cipher suite, null
// compression) followed, when with_extensions, by the extension block.
std::string HelloBody(const std::vector<std::pair<std::uint16_t, std::string>>& extensions,
                      bool with_extensions = true);
// A server_name extension holding these (name type, name) entries.
std::pair<std::uint16_t, std::string> ServerNameExtension(
    const std::vector<std::pair<std::uint8_t, std::string>>& names);
// Handshake header (type 1, 24-bit length) + body.
std::string HandshakeMessage(const std::string& body);
// Handshake records carrying `message` in fragments of at most `fragment` bytes.
std::string Records(const std::string& message, std::size_t fragment = 16384);

}  // namespace brindlow::test
