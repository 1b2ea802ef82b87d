/*
 * Moves UDP datagrams in batches through an Asio socket: Asio opens, binds, connects and waits,
 * while the transfers call recvmmsg and sendmmsg on the native handle. Open yields a bound socket;
 * from then on a reader waits in WaitReadable, which takes no data, and then drains with
 * ReceiveBatch. An empty batch without an error means wait again. Connect sets the flag that
 * SendBatch consults to decide whether datagrams carry their own destination. Neither batch call
 * suspends, so both can run between two waits on the same thread.
 */
#include "net/udp/udp_socket.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

namespace brindlow::net::udp {

namespace {
constexpr std::size_t kBatch = 64;  // datagrams per system call
}

Result<UdpSocket> UdpSocket::Open(NetExecutor ex, const Endpoint& local, int buffer_bytes) {
  Socket s(ex);
  ErrorCode ec;
  s.open(local.protocol(), ec);
  // Must come before bind. With the option off, a socket bound to :: also takes IPv4 traffic,
  // whose peers then appear as mapped addresses such as ::ffff:192.0.2.1.
  if (!ec && local.address().is_v6()) s.set_option(asio::ip::v6_only(false), ec);
  if (ec) return Error::Wrap("udp socket", Error::FromCode(ec));
  if (buffer_bytes > 0) {
    // The kernel caps these at its maximum; a smaller buffer is no failure.
    ErrorCode ignored;
    s.set_option(asio::socket_base::receive_buffer_size(buffer_bytes), ignored);
    s.set_option(asio::socket_base::send_buffer_size(buffer_bytes), ignored);
  }
  s.bind(local, ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) return Error::Wrap(fmt::format("udp bind {}", FormatEndpoint(local)), Error::FromCode(ec));
  return UdpSocket(std::move(s));
}

ErrorCode UdpSocket::Connect(const Endpoint& peer) {
  ErrorCode ec;
  socket_.connect(peer, ec);
  // State changes only on success, so after a failed connect SendBatch addresses datagrams as it
  // did before.
  if (!ec) {
    peer_ = peer;
    connected_ = true;
  }
  return ec;
}

Endpoint UdpSocket::LocalEndpoint() const {
  ErrorCode ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? Endpoint() : ep;
}

Awaitable<ErrorCode> UdpSocket::WaitReadable(Deadline deadline) {
  if (deadline == Deadline{}) {
    auto [ec] = co_await socket_.async_wait(Socket::wait_read, kUseTuple);
    co_return ec;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket_.get_executor(), deadline);
  // The first wait to finish cancels the other. Index 0 of the result is the socket and index 1
  // the timer, in the order of the operands.
  auto result = co_await (socket_.async_wait(Socket::wait_read, kUseTuple) || timer.async_wait(kUseTuple));
  if (result.index() == 1) co_return ErrorCode(asio::error::timed_out);
  co_return std::get<0>(std::get<0>(result));
}

std::pair<ErrorCode, std::size_t> UdpSocket::ReceiveBatch(std::span<RecvSlot> slots) {
  if (!socket_.is_open()) return {asio::error::bad_descriptor, 0};
  std::size_t n = std::min(slots.size(), kBatch);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {slots[i].buf.data(), slots[i].buf.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = slots[i].from.data();
    // The length goes in as the room for an address and comes back as the size the kernel wrote,
    // which the resize below relies on.
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].from.capacity());
  }
  int got = ::recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (got < 0) {
    // An empty queue and an interrupted call both count as nothing received, not as a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {{}, 0};
    // A connected socket reports here that an earlier datagram found no one listening
    // (ICMP port unreachable): the caller decides what that means.
    return {ErrorCode(errno, asio::error::get_system_category()), 0};
  }
  std::size_t kept = 0;
  for (int i = 0; i < got; ++i) {
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // longer than kMaxDatagram
    RecvSlot& slot = slots[static_cast<std::size_t>(i)];
    slot.size = msgs[i].msg_len;
    slot.from.resize(msgs[i].msg_hdr.msg_namelen);
    // Closes the gaps left by dropped datagrams, so the results are the first `kept` slots. If the
    // second of three was cut, the third moves to index 1 and 2 is returned. Buffers are swapped,
    // not copied, so each slot still owns one for the next receive.
    if (kept != static_cast<std::size_t>(i)) {
      std::swap(slots[kept].buf, slot.buf);
      slots[kept].size = slot.size;
      slots[kept].from = slot.from;
    }
    ++kept;
  }
  return {{}, kept};
}

std::size_t UdpSocket::SendBatch(std::span<const OutDatagram> out) {
  if (!socket_.is_open()) return 0;
  // `sent` is the position in `out`, `taken` what the kernel accepted. With 100 datagrams, a full
  // first call takes 64; if the next call fails at once, sent becomes 65 while taken stays 64.
  std::size_t sent = 0, taken = 0;
  while (sent < out.size()) {
    std::size_t n = std::min(out.size() - sent, kBatch);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = out[sent + i];
      iov[i] = {const_cast<void*>(d.data.data()), d.data.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (!connected_ && d.to != nullptr) {
        msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(d.to->data()));
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.to->size());
      }
    }
    int done = ::sendmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    // sendmmsg reports an error only when the first datagram of the call fails; after a later
    // failure it returns the count before it. So the one to skip here is out[sent].
    if (done <= 0) {
      if (done < 0 && errno == EINTR) continue;
      // No room, or the peer's port reported unreachable: this datagram is lost; go on
      // with the next ones.
      ++sent;
      continue;
    }
    sent += static_cast<std::size_t>(done);
    taken += static_cast<std::size_t>(done);
  }
  return taken;
}

void UdpSocket::Close() {
  ErrorCode ignored;
  socket_.close(ignored);
}

std::string FormatEndpoint(const Endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace brindlow::net::udp
