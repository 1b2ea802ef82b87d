/*
 * Runs one copy coroutine per direction side by side; the closes after either copy make the other
 * end, and both results are then merged.
 */
#include "net/layer/join.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/copy.h"

namespace brindlow::net {

namespace {

Awaitable<CopyResult> CopyThenClose(Conn& dst, Conn& src) {
  auto r = co_await CopyCounted(dst, src);  // its buffer is back in the pool here
  src.Close();
  dst.Close();
  co_return r;
}

}  // namespace

Awaitable<JoinResult> JoinStreams(Conn& a, Conn& b) {
  using namespace asio::experimental::awaitable_operators;
  // A failure held in CopyResult is no exception, so && still waits for the other copy.
  auto [to_a, to_b] = co_await (CopyThenClose(a, b) && CopyThenClose(b, a));
  JoinResult r;
  r.b_to_a = to_a.bytes;
  r.a_to_b = to_b.bytes;
  if (to_a.error) r.errors.push_back(to_a.error);
  if (to_b.error) r.errors.push_back(to_b.error);
  co_return r;
}

}  // namespace brindlow::net
