// Streams one HTTP message body from a parser on one connection to a serializer on
// another through a caller's buffer, so a body of any size passes in bounded memory.
#pragma once

#include <span>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/asio.h"
#include "net/conn.h"

namespace brindlow::plugin {

namespace http = boost::beast::http;

// A read of a body that ends with the connection, from a TLS peer that closed without
// close_notify (Python's ssl module does, as do many small servers), fails with
// stream_truncated though every byte came: such a close still ends the body, as
// browsers and curl take it. Any other failure stays one.
template <bool isRequest>
ErrorCode EndOfBodyAtTruncation(http::parser<isRequest, http::buffer_body>& p, ErrorCode ec) {
  if (ec != asio::ssl::error::stream_truncated || p.content_length() || p.chunked()) return ec;
  ErrorCode eof;
  p.put_eof(eof);
  return eof;
}

// The header must be read already (p) and the serializer built over p.get(); writes
// the header (when not yet written) and the body. The streams are any Asio streams
// (a Conn, a TLS stream over one).
template <bool isRequest, class InStream, class OutStream>
Awaitable<ErrorCode> RelayMessage(InStream& in, boost::beast::flat_buffer& in_buf,
                                  http::parser<isRequest, http::buffer_body>& p, OutStream& out,
                                  http::serializer<isRequest, http::buffer_body>& sr, std::span<char> buf) {
  if (!sr.is_header_done()) {
    auto [ec, n] = co_await http::async_write_header(out, sr, kUseTuple);
    (void)n;
    if (ec) co_return ec;
  }
  while (!sr.is_done()) {
    auto& body = p.get().body();
    if (!p.is_done()) {
      body.data = buf.data();
      body.size = buf.size();
      auto [read_ec, n] = co_await http::async_read(in, in_buf, p, kUseTuple);
      (void)n;
      ErrorCode ec = read_ec == http::error::need_buffer ? ErrorCode{} : EndOfBodyAtTruncation(p, read_ec);
      if (ec) co_return ec;
      body.size = buf.size() - body.size;
      body.data = buf.data();
      body.more = !p.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await http::async_write(out, sr, kUseTuple);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
  }
  co_return ErrorCode{};
}

}  // namespace brindlow::plugin
