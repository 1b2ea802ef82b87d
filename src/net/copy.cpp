#include "net/copy.h"

#include <tuple>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "base/buffer_pool.h"

namespace brindlow::net {

namespace {

// Chunks read without waiting before the copy lets the thread's other work run: a read
// that has to wait yields anyway, a busy source must not keep the thread to itself.
constexpr int kInlineReads = 16;

}  // namespace

// Each chunk is first read and written without waiting (TryReadSome/TryWriteSome): when
// the data or the room is already there, that saves the queued completion of an
// operation and the trip through the event loop that comes with it. Only what cannot
// move at once goes through an operation.
Awaitable<CopyResult> CopyCounted(Conn& dst, Conn& src) {
  pool::Buffer buf(kCopyBufferSize);
  CopyResult r;
  int inline_left = kInlineReads;
  for (;;) {
    const asio::mutable_buffer space(buf.data(), buf.size());
    ErrorCode rec = asio::error::would_block;
    std::size_t n = 0;
    if (inline_left > 0) {
      std::tie(rec, n) = src.TryReadSome(std::span(&space, 1));
      --inline_left;
    }
    if (rec == asio::error::would_block) {
      inline_left = kInlineReads;
      auto [aec, an] = co_await src.async_read_some(space, kUseTuple);
      rec = aec;
      n = an;
    }
    if (n > 0) {
      const asio::const_buffer data(buf.data(), n);
      auto [wec, w] = dst.TryWriteSome(std::span(&data, 1));
      if (wec == asio::error::would_block) wec = {};
      if (!wec && w < n) {
        auto [aec, an] = co_await asio::async_write(dst, asio::buffer(buf.data() + w, n - w), kUseTuple);
        wec = aec;
        w += an;
      }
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
