/*
 * Carries byte streams over kernel TCP sockets. DialTcp resolves a name and tries its addresses in
 * turn, TcpListener accepts, and both hand the connected socket to a TcpConn returned as a
 * ConnPtr. The TcpConn constructor moves the descriptor onto a socket typed with the concrete
 * io_context executor, on which the later operations run. The try operations go past Asio with
 * non-blocking system calls and answer would_block when the caller has to wait.
 */
#include "net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/time.h"
#include "net/dns.h"

namespace brindlow::net {

using asio::ip::tcp;

// The brackets keep the port separable from the colons of an IPv6 address: ::1 with port 80
// becomes "[::1]:80", which SplitHostPort can take apart again.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

namespace {
// target() gives null unless the wrapped executor has exactly the type NetExecutor. Rebind calls
// this before it releases the descriptor, so on a throw the original socket still owns and closes
// it.
NetExecutor NetExecutorOf(const Executor& ex) {
  const auto* net = ex.target<NetExecutor>();
  if (net == nullptr) throw std::logic_error("TcpConn: the socket's executor is not an io_context's");
  return *net;
}

TcpConn::Socket Rebind(tcp::socket s) {
  auto ex = NetExecutorOf(s.get_executor());
  // A closed socket has no descriptor to move, so the result is a closed socket on the same
  // io_context.
  if (!s.is_open()) return TcpConn::Socket(ex);
  ErrorCode ec;
  // Adopting a descriptor requires naming its protocol, which is read from the local address. This
  // has to come before release(), after which s no longer refers to the descriptor.
  auto protocol = s.local_endpoint(ec).protocol();
  if (ec) protocol = tcp::v4();
  return TcpConn::Socket(ex, protocol, s.release());
}
}  // namespace

TcpConn::TcpConn(tcp::socket s) : socket_(Rebind(std::move(s))) {}

// The shutdown ends both directions of the connection itself, even if another descriptor still
// refers to it; close then gives up ours. Errors are dropped, so closing an unconnected or already
// closed socket does nothing more.
void TcpConn::DoClose() {
  ErrorCode ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Ends the sending direction only: the peer reads end of stream after the data already queued,
// while this side can go on receiving.
void TcpConn::DoCloseWrite() {
  ErrorCode ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

namespace {

// A message header over the buffers, described in iov.
template <class B>
msghdr Message(std::span<const B> bufs, iovec (&iov)[kMaxBuffers]) {
  std::size_t n = 0;
  for (const auto& b : bufs) {
    // The array bounds the count. Buffers past kMaxBuffers are left out, and the byte count of the
    // call then covers only those described.
    if (n == kMaxBuffers) break;
    // iovec serves both directions and so has a non-const pointer; sendmsg only reads through it.
    iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
    iov[n].iov_len = b.size();
    ++n;
  }
  // Zeroed so that no peer address or control data is passed. The header points into the caller's
  // iov, which must stay alive until the system call returns.
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = n;
  return m;
}

// A would-block (or an interrupted call) means: wait through the reactor.
std::pair<ErrorCode, std::size_t> SocketResult(ssize_t r) {
  // A result of 0 counts as success here; DoTryRead turns it into eof before it gets this far.
  if (r >= 0) return {ErrorCode{}, static_cast<std::size_t>(r)};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {asio::error::would_block, 0};
  return {ErrorCode(errno, asio::error::get_system_category()), 0};
}

}  // namespace

// Straight system calls with MSG_DONTWAIT; the socket stays as Asio set it up. This
// cannot leave a later operation waiting for data that is already there: Asio's next
// operation tries the system call first unless Asio's own last call found the socket
// drained, and every arrival after that raises a new edge-triggered event.
std::pair<ErrorCode, std::size_t> TcpConn::DoTryRead(MutableBuffers b) {
  if (!socket_.is_open()) return {asio::error::bad_descriptor, 0};
  iovec iov[kMaxBuffers];
  msghdr m = Message(b, iov);
  const ssize_t r = ::recvmsg(socket_.native_handle(), &m, MSG_DONTWAIT);
  if (r == 0) return {asio::error::eof, 0};  // the buffers are not empty (Conn checks)
  return SocketResult(r);
}

std::pair<ErrorCode, std::size_t> TcpConn::DoTryWrite(ConstBuffers b) {
  if (!socket_.is_open()) return {asio::error::bad_descriptor, 0};
  iovec iov[kMaxBuffers];
  const msghdr m = Message(b, iov);
  // MSG_NOSIGNAL makes a write to a connection the peer has closed return EPIPE instead of raising
  // SIGPIPE, which by default ends the process. The count may be less than the buffers hold.
  return SocketResult(::sendmsg(socket_.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL));
}

// If the socket is closed or the query fails, the address text is empty and the network is still
// "tcp".
Addr TcpConn::LocalAddr() const {
  ErrorCode ec;
  auto ep = socket_.local_endpoint(ec);
  return {"tcp", ec ? "" : FormatEndpoint(ep)};
}

Addr TcpConn::RemoteAddr() const {
  ErrorCode ec;
  auto ep = socket_.remote_endpoint(ec);
  return {"tcp", ec ? "" : FormatEndpoint(ep)};
}

// For "[::1]:443" the bracket closes at index 4, so the host is the 3 characters from index 1 and
// the port starts at index 6. Without brackets the last colon divides, and a colon left in the
// host is an error: "::1:80" is refused. An empty host is accepted, so ":80" gives "" and 80.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return Error::New("address " + std::string(address) + ": missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Error::New("address " + std::string(address) + ": missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Error::New("address " + std::string(address) + ": too many colons in address");
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  // At most five digits keep value at or below 99999, so the sum cannot overflow before the range
  // check below.
  if (port.empty() || port.size() > 5) return Error::New("address " + std::string(address) + ": invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return Error::New("address " + std::string(address) + ": invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return Error::New("address " + std::string(address) + ": invalid port");
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

namespace {

// The same period is used for the idle time before the first probe and for the gap between probes.
// Failures are ignored: the connection works without keep-alive.
void SetKeepAlive(tcp::socket& s, std::chrono::seconds period) {
  ErrorCode ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int secs = static_cast<int>(period.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Awaitable<Result<ConnPtr>> Connect(std::string host, std::uint16_t port, DialOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  auto [rec, results] = co_await ResolveTcp(host, std::to_string(port));  // the process-wide resolver
  if (rec) co_return Error::Wrap("dial tcp " + host + ":" + std::to_string(port) + ": lookup " + host,
                                 Error::FromCode(rec));
  // Returned as it stands if the lookup succeeds with an empty list; otherwise the last address
  // tried replaces it.
  Error last = Error::New("no addresses");
  for (const auto& entry : results) {
    // Each address gets a fresh socket, as the family can change between entries and a failed
    // attempt should leave nothing behind.
    tcp::socket socket(ex);
    ErrorCode ec;
    socket.open(entry.endpoint().protocol(), ec);
    // Port 0 lets the system choose the local port. A local address of the other family makes bind
    // fail, which just moves the loop on to the next entry.
    if (!ec && opts.local_address) {
      auto local = asio::ip::make_address(*opts.local_address, ec);
      if (!ec) socket.bind(tcp::endpoint(local, 0), ec);
    }
    if (!ec) std::tie(ec) = co_await socket.async_connect(entry.endpoint(), kUseTuple);
    if (!ec) {
      if (opts.keepalive.count() > 0) SetKeepAlive(socket, opts.keepalive);
      // Small writes go out without waiting for earlier ones to be acknowledged. The outcome in ec
      // is not looked at, so a failure here does not lose the connection.
      socket.set_option(tcp::no_delay(true), ec);
      co_return ConnPtr(std::make_unique<TcpConn>(std::move(socket)));
    }
    // A cancelled connect must end the loop; going on to the next address would swallow the
    // cancellation.
    if (ec == asio::error::operation_aborted) co_return Error::FromCode(ec);
    last = Error::Wrap("dial tcp " + FormatEndpoint(entry.endpoint()), Error::FromCode(ec));
  }
  co_return last;
}

}  // namespace

// The limit covers the lookup and all connection attempts together, not each address. Host is
// copied into Connect on the timed path because the error text below still needs it.
Awaitable<Result<ConnPtr>> DialTcp(std::string host, std::uint16_t port, DialOptions opts) {
  if (opts.timeout.count() <= 0) co_return co_await Connect(std::move(host), port, opts);
  auto r = co_await with_timeout(Connect(host, port, opts), opts.timeout);
  if (!r.ok()) {
    // A time-out without a cause does not name the target yet, so it is added here; other errors
    // pass through unchanged.
    if (r.error().Is(errkind::kTimeout) && !r.error().cause())
      co_return Error::Wrap("dial tcp " + host + ":" + std::to_string(port), r.error());
    co_return r.error();
  }
  co_return std::move(r).value();
}

// Host must be an address literal, as no lookup is done; an empty one means every IPv4 interface.
// Each step runs only if those before it succeeded, so ec holds the first failure.
Result<TcpListener> TcpListener::Listen(const Executor& ex, const std::string& host, std::uint16_t port) {
  ErrorCode ec;
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Error::Wrap("listen tcp " + host + ":" + std::to_string(port), Error::FromCode(ec));
  tcp::acceptor a(ex);
  tcp::endpoint ep(addr, port);
  a.open(ep.protocol(), ec);
  // Has to precede bind, where it takes effect: it lets a restarted server take its port while old
  // connections linger in TIME_WAIT.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Wrap("listen tcp " + FormatEndpoint(ep), Error::FromCode(ec));
  return TcpListener(std::move(a));
}

// Closing the listener ends a pending accept with an error. The new socket takes over the
// acceptor's executor, which must therefore be an io_context's or the TcpConn constructor throws.
Awaitable<Result<ConnPtr>> TcpListener::Accept() {
  auto [ec, socket] = co_await acceptor_->async_accept(kUseTuple);
  if (ec) co_return Error::Wrap("accept tcp", Error::FromCode(ec));
  socket.set_option(tcp::no_delay(true), ec);
  co_return ConnPtr(std::make_unique<TcpConn>(std::move(socket)));
}

Addr TcpListener::LocalAddr() const {
  ErrorCode ec;
  auto ep = acceptor_->local_endpoint(ec);
  return {"tcp", ec ? "" : FormatEndpoint(ep)};
}

// Tells which port the system picked when Listen was given 0. On failure the endpoint is a default
// one, so the result is 0.
std::uint16_t TcpListener::Port() const {
  ErrorCode ec;
  return acceptor_->local_endpoint(ec).port();
}

void TcpListener::Close() {
  ErrorCode ignored;
  acceptor_->close(ignored);
}

}  // namespace brindlow::net
