// The one connection type every layer implements: TCP, TLS, WebSocket, multiplexed
// streams, the in-memory pipe and the stream layers. It is a valid Asio async stream
// (async_read_some / async_write_some over a virtual core), so ssl::stream, Beast
// WebSocket and asio::async_read work on top of any layer.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "base/asio.h"

namespace brindlow::net {

// A network address as text, with the network it belongs to ("tcp", "udp", "pipe").
struct Addr {
  std::string network;
  std::string address;  // "127.0.0.1:7000", "[::1]:7000"
  bool operator==(const Addr&) const = default;
};

class Conn {
 public:
  using executor_type = Executor;
  using ReadHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
  using WriteHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;

  virtual ~Conn() = default;
  virtual executor_type get_executor() = 0;

  // Reads into the first non-empty buffer of the sequence.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          if (b.size() == 0) {  // an empty read completes at once, as for sockets
            asio::post(get_executor(), asio::append(std::move(handler), ErrorCode{}, std::size_t{0}));
            return;
          }
          DoRead(b, ReadHandler(std::move(handler)));
        },
        token, First<asio::mutable_buffer>(buffers));
  }

  // Writes from the first non-empty buffer of the sequence.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, asio::const_buffer b) {
          if (b.size() == 0) {
            asio::post(get_executor(), asio::append(std::move(handler), ErrorCode{}, std::size_t{0}));
            return;
          }
          DoWrite(b, WriteHandler(std::move(handler)));
        },
        token, First<asio::const_buffer>(buffers));
  }

  // Closes the connection; pending operations complete with an error. Idempotent.
  // Called on the connection's executor.
  virtual void Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

 protected:
  virtual void DoRead(asio::mutable_buffer b, ReadHandler h) = 0;
  virtual void DoWrite(asio::const_buffer b, WriteHandler h) = 0;

 private:
  template <class B, class Seq>
  static B First(const Seq& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      B b(*it);
      if (b.size() != 0) return b;
    }
    return B();
  }
};

using ConnPtr = std::unique_ptr<Conn>;

// Makes a Conn usable where Asio wants a movable stream object (ssl::stream's
// next layer, Beast): it owns the Conn and forwards to it.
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
