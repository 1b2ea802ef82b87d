// Reads a proxy's HTTP answer from a connection: the head through a 4096-byte
// buffer, the body of a refusal skipped so the connection can carry a second
// request, and whatever arrived past the answer kept for the caller.
#pragma once

#include <array>
#include <string>

#include "base/error.h"
#include "net/conn.h"
#include "net/proxy/http_connect.h"

namespace brindlow::net::proxy {

// A refusal's body is read and thrown away up to this size; a larger one ends the
// handshake.
inline constexpr std::uint64_t kMaxSkippedBody = 64 * 1024;

class HttpResponseReader {
 public:
  explicit HttpResponseReader(Conn& conn) : conn_(conn) {}

  // Reads the next response head.
  Awaitable<Result<HttpResponseHead>> ReadHead();
  // Reads and drops the body of the head just read (Content-Length only).
  Awaitable<Error> SkipBody(const HttpResponseHead& head);
  // The bytes read past the last head (and body): the tunnel's first bytes.
  std::string TakeReadAhead();

 private:
  Conn& conn_;
  std::array<char, kHttpResponseReadLimit> buf_{};
  std::size_t len_ = 0;  // bytes in buf_ not consumed yet
};

}  // namespace brindlow::net::proxy
