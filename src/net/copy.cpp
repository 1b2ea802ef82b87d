#include "net/copy.h"

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "base/buffer_pool.h"

namespace brindlow::net {

Awaitable<Result<std::uint64_t>> Copy(Conn& dst, Conn& src) {
  pool::Buffer buf(kCopyBufferSize);
  std::uint64_t total = 0;
  for (;;) {
    auto [rec, n] = co_await src.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(dst, asio::buffer(buf.data(), n), kUseTuple);
      total += w;
      if (wec) co_return Error::FromCode(wec);
    }
    if (rec == asio::error::eof) co_return total;
    if (rec) co_return Error::FromCode(rec);
  }
}

}  // namespace brindlow::net
