/*
 * Sends a final answer and closes gently: AnswerAndClose writes the text, then hands over to
 * LingerClose, which signals the end of output and discards input until an error, the byte limit
 * or the deadline.
 */
#include "ryxs/vhost/answer.h"

#include <chrono>

#include <boost/asio/write.hpp>

#include "base/buffer_pool.h"

namespace brindlow::ryxs::vhost {

namespace {
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
constexpr auto kMaxDrainTime = std::chrono::seconds(2);
}  // namespace

Awaitable<void> LingerClose(net::Conn& user) {
  user.CloseWrite();
  // Set once for the whole drain, so a user who trickles bytes cannot prolong it.
  user.SetReadDeadline(std::chrono::steady_clock::now() + kMaxDrainTime);
  pool::Buffer buf(16 * 1024);
  for (std::size_t drained = 0; drained < kMaxDrainBytes;) {
    auto read = user.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    auto [ec, n] = co_await std::move(read);
    if (ec) break;
    drained += n;
  }
  user.Close();
}

Awaitable<void> AnswerAndClose(net::Conn& user, std::string response) {
  auto write = asio::async_write(user, asio::buffer(response), kUseTuple);
  auto [ec, n] = co_await std::move(write);
  if (ec) {
    user.Close();
    co_return;
  }
  auto linger = LingerClose(user);
  co_await std::move(linger);
}

}  // namespace brindlow::ryxs::vhost
