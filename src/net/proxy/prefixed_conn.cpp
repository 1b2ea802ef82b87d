/*
 * Hands out the stored prefix before any read reaches the inner connection, while writes go
 * straight through.
 */
#include "net/proxy/prefixed_conn.h"

#include <cstring>

namespace brindlow::net::proxy {

void PrefixedConn::DoRead(MutableBuffers bufs, IoHandler h) {
  if (offset_ == prefix_.size()) {
    inner_->async_read_some(BufferArray<asio::mutable_buffer>(bufs), std::move(h));
    return;
  }
  std::size_t n = 0;
  for (const auto& b : bufs) {
    // With a 5-byte prefix and buffers of 3 and 4 bytes, this takes 3, then 2, and completes with
    // 5. The read isn't topped up from the inner connection, which could wait for data.
    const std::size_t take = std::min(b.size(), prefix_.size() - offset_);
    std::memcpy(b.data(), prefix_.data() + offset_, take);
    offset_ += take;
    n += take;
    if (offset_ == prefix_.size()) break;
  }
  // Resetting offset_ together with the cleared prefix keeps the two equal, so later reads go to
  // the inner connection.
  if (offset_ == prefix_.size()) {
    prefix_.clear();
    prefix_.shrink_to_fit();
    offset_ = 0;
  }
  // Completions never run inside the call that started them; post hands the
  // handler to its own associated executor.
  asio::post(get_executor(), asio::append(std::move(h), ErrorCode{}, n));
}

void PrefixedConn::DoWrite(ConstBuffers bufs, IoHandler h) {
  inner_->async_write_some(BufferArray<asio::const_buffer>(bufs), std::move(h));
}

ConnPtr WithPrefix(ConnPtr conn, std::string prefix) {
  if (prefix.empty()) return conn;
  return std::make_unique<PrefixedConn>(std::move(conn), std::move(prefix));
}

}  // namespace brindlow::net::proxy
