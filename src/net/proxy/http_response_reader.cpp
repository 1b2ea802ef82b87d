/*
 * Reads HTTP responses through one fixed buffer in which the first len_ bytes are the unread ones;
 * each step that consumes bytes moves the remainder to the front. After ReadHead, call SkipBody
 * before reading another head, or TakeReadAhead to collect what is left.
 */
#include "net/proxy/http_response_reader.h"

#include <cstring>

namespace brindlow::net::proxy {

Awaitable<Result<HttpResponseHead>> HttpResponseReader::ReadHead() {
  for (;;) {
    auto parsed = ParseHttpResponseHead(std::string_view(buf_.data(), len_));
    if (!parsed.ok()) co_return parsed.error();
    if (parsed->has_value()) {
      HttpResponseHead head = std::move(**parsed);
      // The head owns copies of its strings, so the buffer can be overwritten. The ranges may
      // overlap, hence memmove.
      std::memmove(buf_.data(), buf_.data() + head.head_size, len_ - head.head_size);
      len_ -= head.head_size;
      co_return head;
    }
    // ParseHttpResponseHead refuses a full buffer without a head, so there is room.
    auto [ec, n] = co_await conn_.async_read_some(asio::buffer(buf_.data() + len_, buf_.size() - len_), kUseTuple);
    if (ec) co_return Error::Wrap("read proxy response", Error::FromCode(ec));
    len_ += n;
  }
}

Awaitable<Error> HttpResponseReader::SkipBody(const HttpResponseHead& head) {
  if (head.chunked) co_return Error::New("proxy response with a chunked body is not supported");
  std::uint64_t left = head.content_length.value_or(0);
  if (left > kMaxSkippedBody) co_return Error::New("proxy response body too large");
  // With 100 bytes left and 30 buffered, 30 come from here and 70 from the connection; with 10
  // left, 20 stay buffered.
  const std::size_t from_buffer = static_cast<std::size_t>(std::min<std::uint64_t>(left, len_));
  std::memmove(buf_.data(), buf_.data() + from_buffer, len_ - from_buffer);
  len_ -= from_buffer;
  left -= from_buffer;
  while (left > 0) {
    // The buffer is empty by now and serves as scratch space. Capping the read at left keeps bytes
    // of the next response out of it.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size()));
    auto [ec, n] = co_await conn_.async_read_some(asio::buffer(buf_.data(), want), kUseTuple);
    if (ec) co_return Error::Wrap("read proxy response body", Error::FromCode(ec));
    left -= n;
  }
  co_return Error{};
}

std::string HttpResponseReader::TakeReadAhead() {
  std::string out(buf_.data(), len_);
  len_ = 0;
  return out;
}

}  // namespace brindlow::net::proxy
