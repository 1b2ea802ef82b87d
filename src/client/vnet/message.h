// The packet link framing of the virtual network: every IP packet travels as a 4-byte
// little-endian length followed by exactly that many bytes. A length of 0 or above
// kMaxMessageLength ends the link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "net/conn.h"

namespace brindlow::vnet {

inline constexpr std::uint32_t kMaxMessageLength = 1024 * 1024;
inline constexpr std::size_t kLengthSize = 4;

// The length prefix of a packet of n bytes.
std::array<unsigned char, kLengthSize> EncodeLength(std::uint32_t n);
// The announced length, or why it is refused ("message length is 0",
// "message too large: N > 1048576").
Result<std::uint32_t> DecodeLength(std::span<const unsigned char, kLengthSize> prefix);

// Reads one framed packet into `packet` (resized to the packet; its capacity is kept
// between calls, so a link reads without allocating once it has seen its largest packet).
Awaitable<Error> ReadMessage(net::Conn& r, std::vector<unsigned char>& packet);
// Writes one framed packet (prefix and bytes in one gathered write).
Awaitable<Error> WriteMessage(net::Conn& w, std::span<const unsigned char> packet);

}  // namespace brindlow::vnet
