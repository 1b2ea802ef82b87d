// TCP connections: dial with time-out, keep-alive and local address; listen and accept.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net {

namespace detail {

// The virtual core's handler, re-bound to the socket's concrete executor: the socket
// operation then queues its completion on the io_context directly instead of through
// the type-erased executor of any_completion_handler (a virtual call and a work-count
// preference per operation). The handler itself runs on its own executor as before
// (ConnOp inside takes care of that).
class NetBoundHandler {
 public:
  using executor_type = NetExecutor;
  using allocator_type = IoHandler::allocator_type;
  using cancellation_slot_type = IoHandler::cancellation_slot_type;

  NetBoundHandler(IoHandler h, NetExecutor ex) : h_(std::move(h)), ex_(std::move(ex)) {}
  executor_type get_executor() const noexcept { return ex_; }
  allocator_type get_allocator() const noexcept { return h_.get_allocator(); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return h_.get_cancellation_slot(); }
  void operator()(ErrorCode ec, std::size_t n) { std::move(h_)(ec, n); }

 private:
  IoHandler h_;
  NetExecutor ex_;
};

}  // namespace detail

class TcpConn final : public Conn {
 public:
  // The socket's executor must be an io_context's.
  explicit TcpConn(asio::ip::tcp::socket s);
  executor_type get_executor() override { return socket_.get_executor(); }
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  // Bound to the concrete executor: Asio converts a socket's type-erased executor for
  // every operation, at the price of a heap allocation each time.
  using Socket = asio::basic_stream_socket<asio::ip::tcp, NetExecutor>;
  Socket& socket() { return socket_; }

 protected:
  // The socket operation keeps its own copy of the descriptors.
  void DoRead(MutableBuffers b, IoHandler h) override {
    socket_.async_read_some(BufferArray<asio::mutable_buffer>(b),
                            detail::NetBoundHandler(std::move(h), socket_.get_executor()));
  }
  void DoWrite(ConstBuffers b, IoHandler h) override {
    socket_.async_write_some(BufferArray<asio::const_buffer>(b),
                             detail::NetBoundHandler(std::move(h), socket_.get_executor()));
  }
  void DoClose() override;
  void DoCloseWrite() override;
  std::pair<ErrorCode, std::size_t> DoTryRead(MutableBuffers b) override;
  std::pair<ErrorCode, std::size_t> DoTryWrite(ConstBuffers b) override;

 private:
  Socket socket_;
};

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);
// Splits "host:port" / "[v6]:port"; errors name the address.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address);

struct DialOptions {
  std::chrono::milliseconds timeout{10000};        // 0 = no limit
  std::chrono::seconds keepalive{0};               // > 0: TCP keep-alive with this period
  std::optional<std::string> local_address;        // bind to this IP before connecting
};

// Resolves host and connects to the first address that answers.
Awaitable<Result<ConnPtr>> DialTcp(std::string host, std::uint16_t port, DialOptions opts = {});

class TcpListener {
 public:
  // Listens on host:port (port 0 picks a free one).
  static Result<TcpListener> Listen(const Executor& ex, const std::string& host, std::uint16_t port);
  Awaitable<Result<ConnPtr>> Accept();
  Addr LocalAddr() const;
  std::uint16_t Port() const;
  void Close();

 private:
  explicit TcpListener(asio::ip::tcp::acceptor a) : acceptor_(std::make_unique<asio::ip::tcp::acceptor>(std::move(a))) {}
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace brindlow::net
