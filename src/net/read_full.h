// Reading a whole buffer from a connection, for readers of framed messages.
#pragma once

#include <cstddef>
#include <utility>

#include "base/asio.h"
#include "net/conn.h"

namespace brindlow::net {

// Reads until `buf` is full, the stream fails, or a read makes no progress.
// Returns the bytes read and the error that stopped it (none on a full buffer or a
// read that returned nothing).
inline Awaitable<std::pair<std::size_t, ErrorCode>> ReadFull(Conn& c, asio::mutable_buffer buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto [ec, n] = co_await c.async_read_some(buf + got, kUseTuple);
    got += n;
    if (ec) co_return std::pair{got, ec};
    if (n == 0) break;
  }
  co_return std::pair{got, ErrorCode{}};
}

}  // namespace brindlow::net
