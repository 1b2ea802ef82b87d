// The KCP segment format as pure functions: a 24-byte little-endian header (conversation,
// command, fragment, window, timestamp, sequence number, una, length) followed by the
// payload. One datagram carries several segments back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brindlow::net::kcp {

inline constexpr std::size_t kSegmentHeader = 24;

enum Command : std::uint8_t {
  kPush = 81,        // data
  kAck = 82,         // acknowledges one sequence number
  kWindowAsk = 83,   // asks the peer for its window
  kWindowTell = 84,  // tells the peer our window
};

struct SegmentHeader {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t len = 0;
  bool operator==(const SegmentHeader&) const = default;
};

// Writes the header into out[0, 24).
void EncodeSegmentHeader(const SegmentHeader& h, unsigned char* out);

enum class SegmentError {
  kNone,
  kShortHeader,   // fewer than 24 bytes left
  kBadCommand,    // not one of the four commands
  kShortPayload,  // the length runs past the datagram
};

struct ParsedSegment {
  SegmentHeader header;
  std::span<const unsigned char> payload;
};

// Parses the segment at the front of `in`; on success `consumed` is its whole size.
SegmentError ParseSegment(std::span<const unsigned char> in, ParsedSegment& out, std::size_t& consumed);

// The conversation id of the first segment of a datagram, if it has a whole header.
bool PeekConversation(std::span<const unsigned char> in, std::uint32_t& conv);

}  // namespace brindlow::net::kcp
