/*
 * Carries a Conn's reads, writes and closes over a Unix stream socket. DialUnix checks the
 * executor and the path, connects, and moves the socket into a UnixConn; completions then pass
 * through NetBoundHandler with the socket's executor.
 */
#include "net/unix.h"

#include "net/tcp.h"

namespace brindlow::net {

void UnixConn::DoRead(MutableBuffers b, IoHandler h) {
  socket_.async_read_some(BufferArray<asio::mutable_buffer>(b),
                          detail::NetBoundHandler(std::move(h), socket_.get_executor()));
}

void UnixConn::DoWrite(ConstBuffers b, IoHandler h) {
  socket_.async_write_some(BufferArray<asio::const_buffer>(b),
                           detail::NetBoundHandler(std::move(h), socket_.get_executor()));
}

void UnixConn::DoClose() {
  ErrorCode ignored;
  // Errors are ignored so that close still runs when the peer has already gone.
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void UnixConn::DoCloseWrite() {
  ErrorCode ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
}

Awaitable<Result<ConnPtr>> DialUnix(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  // The coroutine's executor is type-erased; target gives null when it holds another type, and the
  // socket needs a NetExecutor.
  const auto* net_ex = ex.target<NetExecutor>();
  if (net_ex == nullptr) co_return Error::New("dial unix " + path + ": not on the network thread");
  // sockaddr_un holds 108 bytes with the terminating NUL; Asio throws beyond.
  if (path.empty() || path.size() >= 108) co_return Error::New("dial unix " + path + ": invalid socket path length");
  UnixConn::Socket socket(*net_ex);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), kUseTuple);
  if (ec) co_return Error::Wrap("dial unix " + path, Error::FromCode(ec));
  co_return ConnPtr(std::make_unique<UnixConn>(std::move(socket), std::move(path)));
}

}  // namespace brindlow::net
