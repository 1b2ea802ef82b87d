/*
 * Turns yamux headers into bytes and back by shifting, so the host's byte order plays no part.
 * ParseFrame builds on DecodeHeader and answers in one of three ways: an error, a whole frame, or
 * neither while bytes are still lacking.
 */
#include "net/yamux/frame.h"

#include <fmt/format.h>

namespace brindlow::net::yamux {

namespace {
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
  // Each shifted byte is widened first, as 0x80 << 24 does not fit a promoted int. Bytes 00 04 00
  // 00 give 262144.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

Error InvalidVersionError() {
  static const Error e = Error::New("invalid protocol version", &kProtocol);
  return e;
}

Error InvalidTypeError() {
  static const Error e = Error::New("invalid msg type", &kProtocol);
  return e;
}

Error PayloadTooLargeError(std::uint32_t length, std::uint32_t max_payload) {
  return Error::New(fmt::format("data frame of {} bytes exceeds the limit of {}", length, max_payload), &kProtocol);
}

void EncodeHeader(const Header& h, std::span<std::uint8_t, kHeaderSize> out) {
  out[0] = kProtocolVersion;
  out[1] = static_cast<std::uint8_t>(h.type);
  Put16(&out[2], h.flags);
  Put32(&out[4], h.stream_id);
  Put32(&out[8], h.length);
}

Result<Header> DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in) {
  if (in[0] != kProtocolVersion) return InvalidVersionError();
  // Relies on the types running from 0 to kGoAway without a gap, so that one bound covers the cast
  // below.
  if (in[1] > static_cast<std::uint8_t>(FrameType::kGoAway)) return InvalidTypeError();
  Header h;
  h.type = static_cast<FrameType>(in[1]);
  h.flags = Get16(&in[2]);
  h.stream_id = Get32(&in[4]);
  h.length = Get32(&in[8]);
  return h;
}

ParseResult ParseFrame(std::span<const std::uint8_t> in, std::uint32_t max_payload) {
  ParseResult r;
  if (in.size() < kHeaderSize) return r;
  auto h = DecodeHeader(in.first<kHeaderSize>());
  if (!h) {
    r.error = h.error();
    return r;
  }
  const std::uint32_t payload = h->PayloadSize();
  if (payload > max_payload) {
    r.error = PayloadTooLargeError(payload, max_payload);
    return r;
  }
  // The size check at the top keeps this subtraction from wrapping. With 20 bytes in hand and a
  // payload of 10, only 8 have come, so the caller must retry with more.
  if (in.size() - kHeaderSize < payload) return r;
  r.complete = true;
  r.frame.header = *h;
  // A view into `in`, not a copy: the caller must keep those bytes in place while it uses the
  // frame.
  r.frame.payload = in.subspan(kHeaderSize, payload);
  return r;
}

}  // namespace brindlow::net::yamux
