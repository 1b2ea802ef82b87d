/*
 * Reads one frame from the tunnel in wire order: a kind byte, a fixed-size length, then the body,
 * which is decoded by kind. Each part is checked before the next is read, so a bad kind fails
 * without waiting for a length.
 */
#include "client/udp/tunnel_reader.h"

#include <array>
#include <string>

#include "msg/frame.h"
#include "msg/io.h"
#include "net/read_full.h"

namespace brindlow::udp {

namespace {

using net::ReadFull;

// An end of stream after some bytes becomes the unexpected-EOF error, while one with no bytes
// keeps its own code. Other socket errors pass through unchanged.
Error CutShort(std::size_t got, ErrorCode ec) {
  if (ec == asio::error::eof && got > 0) return msg::ErrUnexpectedEOF();
  return ec ? Error::FromCode(ec) : msg::ErrUnexpectedEOF();
}

}  // namespace

Awaitable<Result<std::optional<msg::Message>>> ReadTunnelMsg(net::Conn& c) {
  std::array<char, msg::kFrameHeaderSize> header{};
  {
    auto [got, ec] = co_await ReadFull(c, asio::buffer(header, 1));
    if (got < 1) co_return ec ? Error::FromCode(ec) : msg::ErrUnexpectedEOF();
  }
  const char kind = header[0];
  if (Error err = msg::CheckKind(kind)) co_return err;
  {
    auto [got, ec] = co_await ReadFull(c, asio::buffer(header.data() + 1, msg::kFrameLengthSize));
    if (got < msg::kFrameLengthSize) co_return CutShort(got, ec);
  }
  auto length = msg::ParseLength(std::span<const char, msg::kFrameLengthSize>(header.data() + 1, msg::kFrameLengthSize));
  // A rejected length returns here, before a body of that size is allocated.
  if (!length) co_return length.error();
  std::string body(*length, '\0');
  if (*length > 0) {
    auto [got, ec] = co_await ReadFull(c, asio::buffer(body));
    if (got < body.size()) {
      if (ec == asio::error::eof && got > 0) co_return msg::ErrUnexpectedEOF();
      if (ec) co_return Error::FromCode(ec);
      co_return msg::ErrMsgFormat();
    }
  }
  auto m = msg::DecodeBody(kind, body);
  if (!m) {
    // The body has been read in full, so the next call starts at the following frame's kind byte.
    if (kind == msg::kTypeUDPPacket) co_return std::optional<msg::Message>();
    co_return m.error();
  }
  co_return std::optional<msg::Message>(std::move(m).value());
}

}  // namespace brindlow::udp
