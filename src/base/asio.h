// Common Asio names for the whole code base.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindlow {
namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T>;
using ErrorCode = boost::system::error_code;
// `co_await X(..., kUseTuple)` yields (error_code, values...) instead of throwing.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace brindlow
