// Lower-case hexadecimal text of bytes, and the two things the program makes of it:
// SHA-256 digests in text and random identifiers.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brindlow {

std::string HexEncode(std::span<const unsigned char> bytes);

// The SHA-256 of data as 64 hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// `bytes` bytes of the system's cryptographic random source in hexadecimal. Without
// randomness nothing the caller protects with it would be safe: the process aborts.
std::string RandomHex(std::size_t bytes);

}  // namespace brindlow
