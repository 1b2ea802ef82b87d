// The yamux frame format, as pure functions over bytes (no I/O), so the session and
// the fuzzer share one decoder.
//
// Every frame starts with a 12-byte header in network byte order:
//   version (1 byte, always 0) | type (1) | flags (2) | stream id (4) | length (4)
// For Data the length counts the payload bytes that follow; for WindowUpdate it is the
// window increment, for Ping the opaque value echoed back, for GoAway the reason code.
// Ping and GoAway belong to the session and use stream id 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace brindlow::net::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtocolVersion = 0;
// The window every stream starts with, in both directions.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

// Flags may be combined; SYN opens a stream (or asks for a ping reply), ACK accepts it
// (or answers a ping), FIN half-closes, RST resets.
inline constexpr std::uint16_t kFlagSYN = 0x1;
inline constexpr std::uint16_t kFlagACK = 0x2;
inline constexpr std::uint16_t kFlagFIN = 0x4;
inline constexpr std::uint16_t kFlagRST = 0x8;

// Reason codes carried by GoAway.
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

struct Header {
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  bool Has(std::uint16_t flag) const { return (flags & flag) != 0; }
  // Bytes of payload that follow the header on the wire.
  std::uint32_t PayloadSize() const { return type == FrameType::kData ? length : 0; }
  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

// Protocol errors found in a header (kind kProtocol).
inline constexpr ErrorKind kProtocol{"yamux protocol"};
Error InvalidVersionError();
Error InvalidTypeError();

void EncodeHeader(const Header& h, std::span<std::uint8_t, kHeaderSize> out);
inline HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes b;
  EncodeHeader(h, b);
  return b;
}
// Fails with InvalidVersionError or InvalidTypeError; any other bit pattern is a
// header (flags this side does not know are kept and ignored by the session).
Result<Header> DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in);

// One whole frame found at the front of a byte buffer.
struct Frame {
  Header header;
  std::span<const std::uint8_t> payload;
  std::size_t size() const { return kHeaderSize + payload.size(); }
};

// Parses the frame at the front of `in`. Returns no frame (and no error) while `in`
// holds less than a whole frame. A Data frame longer than max_payload is refused
// before its payload is awaited, so a reader never buffers more than it allows.
struct ParseResult {
  Error error;
  bool complete = false;
  Frame frame;
};
ParseResult ParseFrame(std::span<const std::uint8_t> in, std::uint32_t max_payload);
Error PayloadTooLargeError(std::uint32_t length, std::uint32_t max_payload);

}  // namespace brindlow::net::yamux
