// The RFC 6455 framing, as pure code over buffers (no I/O), so the connection layer
// and the fuzzer share it.
//
// A frame is: FIN, three reserved bits and the opcode (1 byte); the mask bit and a
// 7-bit length (1 byte), extended to 16 bits (126) or 64 bits (127) in network
// order; the 4-byte masking key when masked; the payload. Clients mask every frame,
// servers never do. Control frames (close, ping, pong) carry at most 125 bytes and
// are never fragmented; a data message is one text or binary frame followed by
// continuation frames up to the one with FIN.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace brindlow::net::websocket_frame {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline constexpr std::size_t kMaxHeaderSize = 14;
inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseTooBig = 1009;

using MaskKey = std::array<std::uint8_t, 4>;

struct Header {
  bool fin = true;
  Opcode opcode = Opcode::kBinary;
  bool masked = false;
  MaskKey key{};
  std::uint64_t length = 0;
  bool operator==(const Header&) const = default;
};

// Writes the header in its shortest form; returns its size (2 to 14 bytes).
std::size_t EncodeHeader(const Header& h, std::span<std::uint8_t, kMaxHeaderSize> out);

// XORs data with the key, `offset` bytes into the payload (so a payload can be
// masked piece by piece). dst and src may be the same.
void MaskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const MaskKey& key, std::uint64_t offset);
inline void Mask(std::span<std::uint8_t> data, const MaskKey& key, std::uint64_t offset) {
  MaskCopy(data.data(), data.data(), data.size(), key, offset);
}

// A whole control frame: opcode and unmasked payload.
struct Control {
  Opcode opcode = Opcode::kPing;
  std::size_t size = 0;
  std::array<std::uint8_t, kMaxControlPayload> payload{};
  std::span<const std::uint8_t> bytes() const { return {payload.data(), size}; }
};

// The status code of a close frame's payload (1005, "no status", when it has none).
std::uint16_t CloseCode(const Control& close);

// The receiving side: takes the bytes the caller has buffered and yields what they
// hold, one step at a time. Payload bytes are handed out as they arrive, so a frame
// is never buffered whole; a control frame is acted on only once it is all there.
class FrameReader {
 public:
  // A server expects masked frames, a client unmasked ones. Data frames longer than
  // max_payload are refused from their header.
  FrameReader(bool expect_masked, std::uint64_t max_payload)
      : expect_masked_(expect_masked), max_payload_(max_payload) {}

  struct Step {
    enum Kind {
      kNeedMore,  // in holds no complete header (or control frame) and no payload byte
      kData,      // `produced` payload bytes unmasked into out
      kControl,   // a control frame, copied into *control
      kSkip,      // a header of an empty data frame, nothing to hand out
    };
    Kind kind = kNeedMore;
    std::size_t consumed = 0;  // bytes of in used up
    std::size_t produced = 0;
  };

  // Reads from the front of in. Errors carry a WebSocketErrc code; after one the
  // stream is unusable. out must not be empty.
  Result<Step> Next(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, Control& control);

  // Payload bytes of the current data frame not yet handed out.
  std::uint64_t PayloadLeft() const { return left_; }
  // For payload read straight into the caller's memory (at most PayloadLeft()
  // bytes): unmasks it in place and counts it as handed out.
  void TakePayloadInPlace(std::span<std::uint8_t> data);
  // True when the bytes so far end at a frame boundary (a clean place for the
  // stream to end).
  bool AtFrameBoundary() const { return left_ == 0; }

 private:
  const bool expect_masked_;
  const std::uint64_t max_payload_;
  std::uint64_t left_ = 0;  // payload of the current data frame still to come
  std::uint64_t pos_ = 0;   // payload offset, for the mask
  bool masked_ = false;
  MaskKey key_{};
  bool in_message_ = false;  // a data message without its FIN frame yet
};

}  // namespace brindlow::net::websocket_frame
