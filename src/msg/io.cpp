/*
 * Moves control frames over a connection, leaving the format rules to the frame functions. Both
 * read calls share ReadFrame, which on success takes exactly one frame off the stream, so the next
 * read starts at a frame boundary even after a JSON error. Reads on the same connection must not
 * overlap, since a second reader would take bytes from the middle of the first one's frame.
 */
#include "msg/io.h"

#include <array>
#include <string>

#include <boost/asio/write.hpp>

#include "net/conn.h"
#include "net/read_full.h"

namespace brindlow::msg {

namespace {

using net::ReadFull;

// Reads one frame: the kind code and the body text.
Awaitable<Result<std::pair<char, std::string>>> ReadFrame(net::Conn& c) {
  char kind = 0;
  {
    // The kind byte is read alone so that an unknown kind is refused without waiting for a length.
    auto [ec, n] = co_await c.async_read_some(asio::buffer(&kind, 1), kUseTuple);
    if (ec) co_return Error::FromCode(ec);
    if (n != 1) co_return ErrUnexpectedEOF();
  }
  if (Error err = CheckKind(kind)) co_return err;

  std::array<char, kFrameLengthSize> len_bytes{};
  {
    auto [got, ec] = co_await ReadFull(c, asio::buffer(len_bytes));
    if (got < len_bytes.size()) {
      // Nothing at all of the length: the stream's own error; part of it: cut short.
      if (ec == asio::error::eof && got > 0) co_return ErrUnexpectedEOF();
      co_return ec ? Error::FromCode(ec) : ErrUnexpectedEOF();
    }
  }
  auto length = ParseLength(len_bytes);
  if (!length) co_return length.error();

  // ParseLength has capped the length at 10240, which bounds this allocation.
  std::string body(*length, '\0');
  if (*length > 0) {
    auto [got, ec] = co_await ReadFull(c, asio::buffer(body));
    if (got < body.size()) {
      if (ec == asio::error::eof && got > 0) co_return ErrUnexpectedEOF();
      if (ec) co_return Error::FromCode(ec);
      co_return ErrMsgFormat();
    }
  }
  co_return std::pair{kind, std::move(body)};
}

}  // namespace

Error ErrUnexpectedEOF() {
  static const Error err = Error::New("unexpected EOF", &errkind::kEOF);
  return err;
}

Awaitable<Error> WriteMsg(net::Conn& c, const Message& m) {
  EncodedFrame f = EncodeFrame(m);
  // The buffers only point into f, which lives in the coroutine frame until the write completes.
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(f.header), asio::buffer(f.body)};
  auto [ec, n] = co_await asio::async_write(c, bufs, kUseTuple);
  if (ec) co_return Error::FromCode(ec);
  co_return Error{};
}

Awaitable<Result<Message>> ReadMsg(net::Conn& c) {
  auto frame = co_await ReadFrame(c);
  if (!frame) co_return frame.error();
  co_return DecodeBody(frame->first, frame->second);
}

Awaitable<Error> ReadMsgInto(net::Conn& c, Message& into) {
  auto frame = co_await ReadFrame(c);
  if (!frame) co_return frame.error();
  co_return DecodeBodyInto(frame->second, into);
}

}  // namespace brindlow::msg
