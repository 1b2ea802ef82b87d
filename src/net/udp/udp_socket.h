// An asynchronous datagram socket on the network thread, for the transports that run
// over UDP (KCP). Datagrams move in batches: ReceiveBatch takes what waits in the
// socket with one recvmmsg, SendBatch hands a whole flush to sendmmsg. Receive buffers
// are pooled. In connected mode every send goes to the connected peer whatever
// destination it names, so a session written for an unconnected socket runs unchanged
// over a connected one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/asio.h"
#include "base/buffer_pool.h"
#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net::udp {

using Endpoint = asio::ip::udp::endpoint;

// Largest datagram this layer receives; longer ones are cut by the kernel and dropped here.
inline constexpr std::size_t kMaxDatagram = 2048;

// One receive slot: a pooled buffer, and after a receive the datagram's length and source.
struct RecvSlot {
  pool::Buffer buf{kMaxDatagram};
  std::size_t size = 0;
  Endpoint from;
  std::span<const unsigned char> bytes() { return {buf.data(), size}; }
};

struct OutDatagram {
  asio::const_buffer data;
  const Endpoint* to = nullptr;  // ignored in connected mode
};

class UdpSocket {
 public:
  using Socket = asio::basic_datagram_socket<asio::ip::udp, NetExecutor>;

  // Binds to `local` (port 0 = any) with read and write buffers of buffer_bytes each
  // (the kernel may grant less), non-blocking.
  static Result<UdpSocket> Open(NetExecutor ex, const Endpoint& local, int buffer_bytes);

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept = default;

  // Connected mode: only `peer`'s datagrams arrive, and every send goes to it.
  ErrorCode Connect(const Endpoint& peer);
  bool connected() const { return connected_; }
  Endpoint LocalEndpoint() const;
  const Endpoint& Peer() const { return peer_; }

  // Waits until a datagram can be read, the deadline passes (timed_out; Deadline{} =
  // none), or the socket is closed or the wait cancelled (operation_aborted).
  Awaitable<ErrorCode> WaitReadable(Deadline deadline = {});
  // Fills slots with the datagrams waiting now, without blocking; returns how many
  // (0 when none waits). Oversized datagrams are dropped. A connected socket fails with
  // connection_refused once the peer's host said nobody listens on its port.
  std::pair<ErrorCode, std::size_t> ReceiveBatch(std::span<RecvSlot> slots);
  // Sends without blocking; a datagram the socket has no room for is dropped, as the
  // network may drop it (the protocols above retransmit). Returns how many the kernel took.
  std::size_t SendBatch(std::span<const OutDatagram> out);

  void Close();
  bool is_open() const { return socket_.is_open(); }
  NetExecutor get_executor() { return socket_.get_executor(); }

 private:
  explicit UdpSocket(Socket s) : socket_(std::move(s)) {}

  Socket socket_;
  Endpoint peer_;
  bool connected_ = false;
};

std::string FormatEndpoint(const Endpoint& ep);

}  // namespace brindlow::net::udp
