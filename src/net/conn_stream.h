// Makes a Conn usable where Asio wants a movable stream object (ssl::stream's next
// layer, Beast): it owns the Conn and forwards to it.
#pragma once

#include <utility>

#include "net/conn.h"

namespace brindlow::net {

class ConnStream {
 public:
  using executor_type = Executor;
  using lowest_layer_type = ConnStream;
  explicit ConnStream(ConnPtr c) : conn_(std::move(c)) {}
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  executor_type get_executor() { return conn_->get_executor(); }
  template <class B, class Token>
  auto async_read_some(const B& b, Token&& t) {
    return conn_->async_read_some(b, std::forward<Token>(t));
  }
  template <class B, class Token>
  auto async_write_some(const B& b, Token&& t) {
    return conn_->async_write_some(b, std::forward<Token>(t));
  }
  Conn& conn() { return *conn_; }
  const Conn& conn() const { return *conn_; }

 private:
  ConnPtr conn_;
};

}  // namespace brindlow::net
