/*
 * Builds and parses WebSocket frames in memory. EncodeHeader and MaskCopy make up the sending
 * half; on the receiving half FrameReader::Next is called again and again, with the consumed bytes
 * dropped in between. The reader keeps only the state of the open data frame and whether a message
 * is unfinished, so input it did not consume must be offered again from its first byte.
 * TakePayloadInPlace moves the same counters for payload that did not pass through Next.
 */
#include "net/websocket_frame.h"

#include <algorithm>
#include <cstring>

#include "net/websocket_error.h"

namespace brindlow::net::websocket_frame {

namespace {

Error Fail(WebSocketErrc e) { return Error::FromCode(make_error_code(e)); }

bool IsKnown(std::uint8_t op) {
  switch (static_cast<Opcode>(op)) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      return true;
  }
  return false;
}

}  // namespace

std::size_t EncodeHeader(const Header& h, std::span<std::uint8_t, kMaxHeaderSize> out) {
  out[0] = static_cast<std::uint8_t>((h.fin ? 0x80 : 0) | static_cast<std::uint8_t>(h.opcode));
  const std::uint8_t mask_bit = h.masked ? 0x80 : 0;
  std::size_t n = 2;
  // 126 and 127 are markers, so 125 is the largest length that fits in this byte; 300 (0x012C)
  // goes out as 126, 0x01, 0x2C.
  if (h.length < 126) {
    out[1] = static_cast<std::uint8_t>(mask_bit | h.length);
  } else if (h.length <= 0xFFFF) {
    out[1] = mask_bit | 126;
    out[2] = static_cast<std::uint8_t>(h.length >> 8);
    out[3] = static_cast<std::uint8_t>(h.length);
    n = 4;
  } else {
    out[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(h.length >> (56 - 8 * i));
    n = 10;
  }
  if (h.masked) {
    std::memcpy(&out[n], h.key.data(), 4);
    n += 4;
  }
  return n;
}

void MaskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const MaskKey& key, std::uint64_t offset) {
  // Eight bytes at a time with the key turned to where this piece starts.
  std::uint8_t turned[8];
  // With offset 5 the turned key starts at key[1]. Eight is a multiple of the key's four bytes, so
  // the same word fits each later block and the tail can go on with i % 8.
  for (std::size_t i = 0; i < 8; ++i) turned[i] = key[(offset + i) % 4];
  std::uint64_t k;
  std::memcpy(&k, turned, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ turned[i % 8];
}

std::uint16_t CloseCode(const Control& close) {
  if (close.size < 2) return 1005;
  return static_cast<std::uint16_t>((close.payload[0] << 8) | close.payload[1]);
}

void FrameReader::TakePayloadInPlace(std::span<std::uint8_t> data) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), left_));
  if (masked_) MaskCopy(data.data(), data.data(), n, key_, pos_);
  left_ -= n;
  pos_ += n;
}

Result<FrameReader::Step> FrameReader::Next(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                            Control& control) {
  Step step;
  auto hand_out = [&](std::span<const std::uint8_t> from) {
    // The smallest of three limits: in a fresh frame of 10 bytes, with 30 buffered and room for 4,
    // it hands out 4, leaving left_ at 6 and pos_ at 4.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({from.size(), left_, out.size()}));
    if (masked_) {
      MaskCopy(out.data(), from.data(), n, key_, pos_);
    } else if (n > 0) {
      std::memcpy(out.data(), from.data(), n);
    }
    left_ -= n;
    pos_ += n;
    return n;
  };

  // Inside a data frame the input is payload, so this has to come before any header parsing.
  if (left_ > 0) {
    const std::size_t n = hand_out(in);
    if (n == 0) return step;
    step.kind = Step::kData;
    step.consumed = step.produced = n;
    return step;
  }

  if (in.size() < 2) return step;
  const std::uint8_t b0 = in[0], b1 = in[1];
  if ((b0 & 0x70) != 0) return Fail(WebSocketErrc::kReservedBits);
  const std::uint8_t op = b0 & 0x0F;
  if (!IsKnown(op)) return Fail(WebSocketErrc::kBadOpcode);
  const bool fin = (b0 & 0x80) != 0;
  const bool masked = (b1 & 0x80) != 0;
  const std::uint8_t len7 = b1 & 0x7F;
  const bool is_control = op >= 0x8;
  if (is_control && !fin) return Fail(WebSocketErrc::kFragmentedControl);
  if (is_control && len7 > kMaxControlPayload) return Fail(WebSocketErrc::kControlTooLarge);
  if (masked != expect_masked_)
    return Fail(expect_masked_ ? WebSocketErrc::kUnmaskedClientFrame : WebSocketErrc::kMaskedServerFrame);

  const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t header_size = 2 + ext + (masked ? 4 : 0);
  // Nothing has been consumed or stored yet, so a later call with more bytes parses the header
  // afresh.
  if (in.size() < header_size) return step;
  std::uint64_t length = len7;
  if (ext > 0) {
    length = 0;
    for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | in[2 + i];
    if (ext == 8 && (length >> 63) != 0) return Fail(WebSocketErrc::kBadLength);
  }
  MaskKey key{};
  if (masked) std::memcpy(key.data(), &in[2 + ext], 4);

  // Control frames may arrive between the fragments of a message, so this branch leaves
  // in_message_ and the payload state alone. The length is at most 125 by now, which fits
  // control.payload.
  if (is_control) {
    if (in.size() - header_size < length) return step;  // acted on whole
    control.opcode = static_cast<Opcode>(op);
    control.size = static_cast<std::size_t>(length);
    if (masked) {
      MaskCopy(control.payload.data(), &in[header_size], control.size, key, 0);
    } else if (control.size > 0) {
      std::memcpy(control.payload.data(), &in[header_size], control.size);
    }
    if (control.opcode == Opcode::kClose && control.size == 1) return Fail(WebSocketErrc::kBadCloseFrame);
    step.kind = Step::kControl;
    step.consumed = header_size + control.size;
    return step;
  }

  if (op == static_cast<std::uint8_t>(Opcode::kContinuation) && !in_message_)
    return Fail(WebSocketErrc::kBadContinuation);
  if (op != static_cast<std::uint8_t>(Opcode::kContinuation) && in_message_)
    return Fail(WebSocketErrc::kUnfinishedMessage);
  if (length > max_payload_) return Fail(WebSocketErrc::kFrameTooLarge);
  // A text frame without FIN opens the message, continuations without FIN keep it open, and the
  // one with FIN closes it.
  in_message_ = !fin;
  left_ = length;
  pos_ = 0;
  masked_ = masked;
  key_ = key;
  const std::size_t n = hand_out(in.subspan(header_size));
  // It is also kSkip when the header came with no payload behind it yet; left_ is set by then, so
  // the next call goes on with the payload.
  step.kind = n > 0 ? Step::kData : Step::kSkip;
  step.consumed = header_size + n;
  step.produced = n;
  return step;
}

}  // namespace brindlow::net::websocket_frame
