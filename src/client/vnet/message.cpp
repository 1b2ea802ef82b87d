/*
 * Moves packets over a byte stream as a length prefix and that many bytes. ReadMessage reads the
 * prefix, lets DecodeLength judge it, and only then sizes the buffer and reads the body. After an
 * error the stream may stand in the middle of a packet, so framing cannot be picked up again on
 * it.
 */
#include "client/vnet/message.h"

#include <string>

#include <boost/asio/write.hpp>

#include "net/read_full.h"

namespace brindlow::vnet {

namespace {

Error UnexpectedEOF() { return Error::New("unexpected EOF", &errkind::kEOF); }

// The error of a read that stopped after `got` of `want` bytes: the stream's own error
// when nothing came, a cut-short stream otherwise.
Error ShortRead(std::size_t got, const ErrorCode& ec) {
  // An end of stream after some bytes is a cut packet; with none it stays the stream's own EOF.
  if (ec == asio::error::eof && got > 0) return UnexpectedEOF();
  return ec ? Error::FromCode(ec) : UnexpectedEOF();
}

}  // namespace

std::array<unsigned char, kLengthSize> EncodeLength(std::uint32_t n) {
  // Lowest byte first: 1420 (0x058c) becomes 8c 05 00 00.
  return {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 24)};
}

Result<std::uint32_t> DecodeLength(std::span<const unsigned char, kLengthSize> p) {
  const std::uint32_t n = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                          std::uint32_t{p[3]} << 24;
  if (n == 0) return Error::New("message length is 0");
  // Checked before ReadMessage resizes, so an announced length cannot make it allocate more than 1
  // MiB.
  if (n > kMaxMessageLength) return Error::New("message too large: " + std::to_string(n) + " > " + std::to_string(kMaxMessageLength));
  return n;
}

Awaitable<Error> ReadMessage(net::Conn& r, std::vector<unsigned char>& packet) {
  std::array<unsigned char, kLengthSize> prefix{};
  {
    auto [got, ec] = co_await net::ReadFull(r, asio::buffer(prefix));
    if (got < prefix.size()) co_return Error::Wrap("read message length error", ShortRead(got, ec));
  }
  auto n = DecodeLength(prefix);
  if (!n) co_return n.error();
  packet.resize(*n);
  auto [got, ec] = co_await net::ReadFull(r, asio::buffer(packet));
  if (got < packet.size()) {
    if (got == 0 && !ec) co_return Error::New("message data length is 0");
    co_return Error::Wrap("read message data error", ShortRead(got, ec));
  }
  co_return Error{};
}

// The packet must hold 1 to kMaxMessageLength bytes, since DecodeLength refuses other lengths on
// the reading end. Its bytes must stay valid until the write completes, because bufs only points
// at them.
Awaitable<Error> WriteMessage(net::Conn& w, std::span<const unsigned char> packet) {
  const auto prefix = EncodeLength(static_cast<std::uint32_t>(packet.size()));
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix), asio::buffer(packet.data(), packet.size())};
  auto [ec, n] = co_await asio::async_write(w, bufs, kUseTuple);
  if (ec) {
    // n counts bytes across both buffers, so below 4 the prefix itself was not fully sent.
    co_return Error::Wrap(n < kLengthSize ? "write message length error" : "write message data error",
                          Error::FromCode(ec));
  }
  co_return Error{};
}

}  // namespace brindlow::vnet
