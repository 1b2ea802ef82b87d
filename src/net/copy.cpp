#include "net/copy.h"

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "base/buffer_pool.h"

namespace brindlow::net {

Awaitable<CopyResult> CopyCounted(Conn& dst, Conn& src) {
  pool::Buffer buf(kCopyBufferSize);
  CopyResult r;
  for (;;) {
    auto [rec, n] = co_await src.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(dst, asio::buffer(buf.data(), n), kUseTuple);
      r.bytes += w;
      if (wec) {
        r.error = Error::FromCode(wec);
        co_return r;
      }
    }
    if (rec == asio::error::eof) co_return r;
    if (rec) {
      r.error = Error::FromCode(rec);
      co_return r;
    }
  }
}

Awaitable<Result<std::uint64_t>> Copy(Conn& dst, Conn& src) {
  auto r = co_await CopyCounted(dst, src);
  if (r.error) co_return r.error;
  co_return r.bytes;
}

}  // namespace brindlow::net
