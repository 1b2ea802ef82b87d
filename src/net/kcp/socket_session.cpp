/*
 * Runs a KCP session over a UDP socket the session has to itself. The dialling path opens and
 * binds a new socket, the other takes one that exists, and both meet in NewSessionOverSocket,
 * which moves the socket into a link, builds the session on it and starts a read coroutine.
 * Outgoing batches go from the session through the link to the socket; incoming ones go from the
 * coroutine to OnDatagram. The session and the coroutine share ownership of the link, while the
 * coroutine holds the session only weakly, so waiting for input does not keep a session alive.
 */
#include "net/kcp/socket_session.h"

#include <openssl/rand.h>

#include <array>

#include <boost/asio/ip/address.hpp>

namespace brindlow::net::kcp {

namespace {

class SocketLink final : public DatagramLink, public std::enable_shared_from_this<SocketLink> {
 public:
  explicit SocketLink(udp::UdpSocket s) : socket_(std::move(s)), local_(udp::FormatEndpoint(socket_.LocalEndpoint())) {}

  void Send(std::span<const udp::OutDatagram> batch) override { socket_.SendBatch(batch); }
  void Ended(Session&) override { socket_.Close(); }
  Addr LocalAddr() const override { return {"udp", local_}; }

  void Start(std::weak_ptr<Session> session) {
    // The coroutine takes the link by value, so its frame keeps the socket alive across each
    // suspension.
    asio::co_spawn(socket_.get_executor(), ReadLoop(shared_from_this(), std::move(session)), asio::detached);
  }

 private:
  // Ends when the socket closes (the session ended) or fails.
  static Awaitable<void> ReadLoop(std::shared_ptr<SocketLink> self, std::weak_ptr<Session> weak) {
    std::array<udp::RecvSlot, 16> slots;
    for (;;) {
      if (auto ec = co_await self->socket_.WaitReadable(); ec) break;
      auto [ec, n] = self->socket_.ReceiveBatch(slots);
      // Locked anew after each wait: the session may have gone or ended meanwhile, and then the
      // batch just received is dropped. The strong reference lasts one pass only.
      auto session = weak.lock();
      if (!session || session->ended()) co_return;
      // Nobody listens on the peer's port any more (the server went away): the session
      // ends as a TCP connection ends on a reset, instead of retransmitting for minutes.
      if (ec) {
        session->Abort(ec);
        co_return;
      }
      for (std::size_t i = 0; i < n; ++i) {
        // An unconnected socket hears anyone: only the peer's datagrams count.
        if (!self->socket_.connected() && slots[i].from != session->peer()) continue;
        session->OnDatagram(slots[i].bytes());
      }
    }
  }

  udp::UdpSocket socket_;
  // Declared after socket_ because its initialiser reads socket_, the parameter having been moved
  // from by then. Being a stored copy, it does not depend on the socket staying open.
  std::string local_;
};

}  // namespace

Result<ConnPtr> NewSessionOverSocket(udp::UdpSocket socket, const udp::Endpoint& peer, bool connected,
                                     const SessionOptions& options, std::shared_ptr<Session>* out) {
  if (connected) {
    if (auto ec = socket.Connect(peer); ec) return Error::Wrap("udp connect", Error::FromCode(ec));
  }
  // Taken before the move on the next line empties the socket.
  auto ex = socket.get_executor();
  auto link = std::make_shared<SocketLink>(std::move(socket));
  auto session = std::make_shared<Session>(ex, options, link, peer);
  link->Start(session);
  // Copied out before the last reference is moved into the connection; a failed connect returns
  // earlier and leaves *out untouched.
  if (out != nullptr) *out = session;
  return MakeSessionConn(std::move(session));
}

Result<ConnPtr> NewKCPConnFromUDP(udp::UdpSocket socket, const udp::Endpoint& peer, bool connected) {
  return NewSessionOverSocket(std::move(socket), peer, connected, SocketSessionOptions());
}

Result<ConnPtr> DialKcpEndpoint(NetExecutor ex, const udp::Endpoint& peer, const std::string& local_ip) {
  // The wildcard address has to match the peer's family, and port 0 lets the system pick one.
  udp::Endpoint local(peer.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                             : asio::ip::address(asio::ip::address_v4::any()),
                      0);
  if (!local_ip.empty()) {
    ErrorCode ec;
    auto addr = asio::ip::make_address(local_ip, ec);
    if (!ec) local = udp::Endpoint(addr, 0);  // an unusable local address is ignored, as for TCP
  }
  auto socket = udp::UdpSocket::Open(ex, local, kKcpSocketBuffer);
  if (!socket) return socket.error();
  std::uint32_t conv = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&conv), sizeof conv);
  return NewSessionOverSocket(std::move(*socket), peer, true, ClientSessionOptions(conv));
}

}  // namespace brindlow::net::kcp
