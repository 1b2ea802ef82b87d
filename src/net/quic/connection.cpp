/*
 * Provides the public handle of a QUIC connection and the client's dialling. Connection forwards
 * its calls to a shared ConnectionCore, which holds the state. Dial resolves the host, prepares a
 * connected UDP socket, creates the core, starts ClientReceiveLoop and then waits for the
 * handshake. The loop shares ownership of the core and socket, so both stay valid while it runs,
 * even after the Connection is gone.
 */
#include "net/quic/connection.h"

#include <array>

#include <boost/asio/dispatch.hpp>
#include <fmt/format.h>

#include "net/dns.h"
#include "net/host_port.h"
#include "net/quic/connection_core.h"
#include "net/quic/socket_options.h"

namespace brindlow::net::quic {

using detail::ConnectionCore;
using detail::udp;

Connection::Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

Connection::~Connection() { Close(); }

Awaitable<Result<ConnPtr>> Connection::OpenStream() { return core_->OpenStream(); }
Awaitable<Result<ConnPtr>> Connection::AcceptStream() { return core_->AcceptStream(); }

void Connection::Close(std::uint64_t app_error_code, std::string reason) {
  // Runs at once when already on the core's executor, otherwise it is queued there. The lambda
  // holds its own reference to the core because the destructor also comes through here, and the
  // Connection may be gone by the time it runs.
  asio::dispatch(core_->executor(), [core = core_, app_error_code, reason = std::move(reason)] {
    core->Close(app_error_code, reason);
  });
}

bool Connection::IsClosed() const { return core_->IsClosed(); }
Error Connection::CloseError() const { return core_->CloseError(); }
std::size_t Connection::NumStreams() const { return core_->NumStreams(); }
Addr Connection::LocalAddr() const { return core_->LocalAddr(); }
Addr Connection::RemoteAddr() const { return core_->RemoteAddr(); }
Executor Connection::get_executor() const { return core_->executor(); }

namespace {

// The client's half of the socket work: datagrams from the server go to the connection,
// in batches, each batch followed by one flush. Ends when the connection closes its socket.
Awaitable<void> ClientReceiveLoop(std::shared_ptr<ConnectionCore> core, detail::SocketPtr socket) {
  // Shared by the loops that run on one thread. That works because no co_await lies between
  // filling it and OnPacket; adding one would let another loop overwrite the datagram.
  thread_local std::array<std::uint8_t, 64 * 1024> buf;
  for (;;) {
    auto [wec] = co_await socket->async_wait(udp::socket::wait_read, kUseTuple);
    if (wec || core->IsClosed()) co_return;
    // At most 64 receives per wake-up, so a busy peer can't hold the thread or put off the flush.
    // Whatever is left makes the next wait complete at once.
    for (int i = 0; i < 64 && !core->IsClosed(); ++i) {
      udp::endpoint from;
      ErrorCode ec;
      const std::size_t n = socket->receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      // On a connected UDP socket this error reports an ICMP "port unreachable" for something sent
      // earlier. It isn't a datagram, so the loop tells the core and reads on.
      if (ec == asio::error::connection_refused) {
        core->OnRefused();
        continue;
      }
      // A stray error, an empty datagram (ngtcp2 asserts on one) or an oversized one.
      if (ec || n == 0 || n > detail::kMaxUdpPayload) continue;
      core->OnPacket(buf.data(), n, from);
    }
    // A packet in the batch may have closed the connection, so this is tested again before the
    // flush.
    if (core->IsClosed()) co_return;
    core->Flush();
  }
}

}  // namespace

Awaitable<Result<std::unique_ptr<Connection>>> Dial(std::string host, std::uint16_t port, ClientTls tls,
                                                    Settings settings) {
  auto ex = co_await asio::this_coro::executor;
  // The socket and core need the concrete executor type; target returns null when the caller runs
  // on another kind.
  const auto* io = ex.target<ConnectionCore::Ex>();
  if (io == nullptr) co_return Error::New("quic: dial needs the network thread's executor");
  const std::string address = JoinHostPort(host, std::to_string(port));
  auto [rec, results] = co_await ResolveTcp(host, std::to_string(port));
  if (rec || results.empty()) co_return Error::Wrap(fmt::format("dial quic {}", address), Error::FromCode(rec));
  // Only the first resolved address is tried. The lookup is a TCP one, so just its address is
  // used, joined with the caller's port.
  const udp::endpoint remote(results.begin()->endpoint().address(), port);

  auto socket = std::make_shared<udp::socket>(*io);
  ErrorCode ec;
  socket->open(remote.protocol(), ec);
  if (!ec) socket->connect(remote, ec);  // ICMP errors reach us, and only the server's datagrams do
  // The receive loop reads until would_block, so a blocking socket would stall the thread once it
  // was drained.
  if (!ec) socket->non_blocking(true, ec);
  if (ec) co_return Error::Wrap(fmt::format("dial quic {}", address), Error::FromCode(ec));
  detail::TuneSocket(*socket);
  // Read after connect, by which time the system has chosen the local address and port.
  const auto local = socket->local_endpoint(ec);

  auto core = ConnectionCore::NewClient(*io, socket, local, remote, tls, settings);
  if (!core) co_return Error::Wrap(fmt::format("dial quic {}", address), core.error());
  // The loop must be started before the handshake is awaited, since the server's answers reach the
  // core only through it.
  asio::co_spawn(*io, ClientReceiveLoop(*core, socket), asio::detached);
  (*core)->Flush();  // the first Initial
  // A failed handshake has to close the core explicitly: no Connection exists yet to do it, and
  // the receive loop would otherwise keep core and socket alive.
  if (auto err = co_await (*core)->Handshake(); !err.ok()) {
    (*core)->Close(0, "");
    co_return Error::Wrap(fmt::format("dial quic {}", address), err);
  }
  co_return std::make_unique<Connection>(std::move(core).value());
}

}  // namespace brindlow::net::quic
