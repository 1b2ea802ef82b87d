/*
 * Serves QUIC on one non-blocking UDP socket. A receive loop drains datagrams in batches, finds or
 * creates the connection each belongs to, then flushes the connections it touched. A new
 * connection stays in the handshake list until it finishes, then moves to the ready queue, where a
 * signal wakes waiting Accept calls. The lists, the ID table and the closed flag have no lock, so
 * their users must run on the one network executor. Closing the socket is what ends a pending
 * receive wait.
 */
#include "net/quic/listener.h"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <fmt/format.h>

#include "net/quic/connection_core.h"
#include "net/quic/socket_options.h"

namespace brindlow::net::quic {

namespace detail {

class ListenerCore final : public CidTable, public std::enable_shared_from_this<ListenerCore> {
 public:
  ListenerCore(const ConnectionCore::Ex& ex, SocketPtr socket, ServerTls tls, Settings settings, ListenerLimits limits)
      : ex_(ex),
        socket_(std::move(socket)),
        tls_(std::move(tls)),
        settings_(settings),
        limits_(limits),
        accepted_(ex) {
    ErrorCode ec;
    local_ = socket_->local_endpoint(ec);
  }

  void AddCid(const std::string& cid, const std::shared_ptr<ConnectionCore>& core) override { by_cid_[cid] = core; }
  void RemoveCid(const std::string& cid) override { by_cid_.erase(cid); }

  Awaitable<void> ReceiveLoop() {
    auto self = shared_from_this();
    // Every listener on the thread shares this buffer, and the next receive overwrites it. No
    // co_await stands between filling it and OnPacket, so two loops cannot mix their datagrams.
    thread_local std::array<std::uint8_t, 64 * 1024> buf;
    std::vector<std::shared_ptr<ConnectionCore>> touched;
    for (;;) {
      auto [wec] = co_await socket_->async_wait(udp::socket::wait_read, kUseTuple);
      if (wec || closed_) co_return;
      touched.clear();
      // The cap gives flushing and other handlers a turn under steady load. Datagrams left over
      // after 64 make the next wait complete at once.
      for (int i = 0; i < 64; ++i) {
        udp::endpoint from;
        ErrorCode ec;
        const std::size_t n = socket_->receive_from(asio::buffer(buf), from, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) continue;  // an ICMP error about an earlier datagram of ours
        // ngtcp2 asserts on an empty datagram (it would take the process down).
        if (n == 0 || n > kMaxUdpPayload) continue;
        if (auto core = Route(buf.data(), n, from)) {
          core->OnPacket(buf.data(), n, from);
          if (std::find(touched.begin(), touched.end(), core) == touched.end()) touched.push_back(std::move(core));
        }
      }
      // Flushing waits for the end of the batch: 64 datagrams from 3 connections mean 64 OnPacket
      // calls but 3 flushes. Promote follows because those packets may have completed handshakes.
      for (auto& core : touched) core->Flush();
      Promote();
    }
  }

  Awaitable<Result<std::unique_ptr<Connection>>> Accept() {
    auto self = shared_from_this();
    for (;;) {
      while (!ready_.empty()) {
        auto core = std::move(ready_.front());
        ready_.pop_front();
        if (!core->IsClosed()) co_return std::make_unique<Connection>(std::move(core));
      }
      if (closed_) co_return Error::WithCause("quic: listener closed", Error::FromCode(asio::error::bad_descriptor));
      // The signal does not remember a notification, so the queue and closed_ are checked right
      // before waiting. False means this caller was cancelled; Close wakes it with true, and the
      // check above then reports the closed listener.
      if (!co_await accepted_.Wait()) co_return Error::FromCode(asio::error::operation_aborted);
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    ErrorCode ec;
    socket_->close(ec);
    auto all = std::move(all_);
    all_.clear();
    for (auto& weak : all) {
      if (auto core = weak.lock()) core->Close(0, "");
    }
    handshaking_.clear();
    ready_.clear();
    by_cid_.clear();
    accepted_.NotifyAll();
  }

  std::uint16_t Port() const { return local_.port(); }
  ConnectionCore::Ex executor() const { return ex_; }

  std::size_t NumConnections() {
    Prune();
    return all_.size();
  }

 private:
  // The connection a datagram belongs to, or a new one for a client's first Initial.
  std::shared_ptr<ConnectionCore> Route(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
    ngtcp2_version_cid vc;
    // A short header does not carry the length of its connection ID, so the IDs this endpoint
    // issues must all be kCidLength bytes long.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLength) != 0) return nullptr;
    auto it = by_cid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != by_cid_.end()) {
      if (auto core = it->second.lock()) return core;
      // The connection behind this ID is gone, so a late datagram is dropped and not taken for a
      // new client.
      by_cid_.erase(it);
      return nullptr;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return nullptr;
    if (!RoomFor(from)) return nullptr;  // dropped: the client tries again later
    auto core = ConnectionCore::NewServer(ex_, socket_, local_, from, hd, tls_, settings_, weak_from_this());
    if (!core) return nullptr;
    all_.push_back(*core);
    handshaking_.push_back(*core);
    return std::move(core).value();
  }

  bool RoomFor(const udp::endpoint& from) {
    Prune();
    // all_ includes the handshaking connections, so they count against both limits. With the
    // default of 16 per address, 15 running handshakes admit one more and 16 refuse it; ports are
    // ignored, so clients behind one address share the allowance.
    if (all_.size() >= limits_.max_connections || handshaking_.size() >= limits_.max_handshakes) return false;
    const auto same = std::count_if(handshaking_.begin(), handshaking_.end(), [&](const auto& c) {
      return c->RemoteEndpoint().address() == from.address();
    });
    return static_cast<std::size_t>(same) < limits_.max_handshakes_per_address;
  }

  void Prune() {
    std::erase_if(all_, [](const std::weak_ptr<ConnectionCore>& w) {
      auto c = w.lock();
      return !c || c->IsClosed();
    });
    std::erase_if(handshaking_, [](const auto& c) { return c->IsClosed(); });
  }

  // Connections whose handshake is done move to the accept queue.
  void Promote() {
    bool any = false;
    std::erase_if(handshaking_, [&](const std::shared_ptr<ConnectionCore>& c) {
      if (c->IsClosed()) return true;
      if (!c->HandshakeDone()) return false;
      // With the default backlog of 128, a connection that finishes while 128 wait is closed and
      // not queued.
      if (ready_.size() >= limits_.accept_backlog) {
        c->Close(0, "server busy");
      } else {
        ready_.push_back(c);
        any = true;
      }
      return true;
    });
    if (any) accepted_.NotifyAll();
  }

  ConnectionCore::Ex ex_;
  SocketPtr socket_;
  udp::endpoint local_;
  ServerTls tls_;
  Settings settings_;
  ListenerLimits limits_;
  std::unordered_map<std::string, std::weak_ptr<ConnectionCore>> by_cid_;
  // Weak, so counting a connection does not keep it alive. Until Accept hands it out, the
  // listener's strong reference is in handshaking_ and then in ready_.
  std::vector<std::weak_ptr<ConnectionCore>> all_;
  std::vector<std::shared_ptr<ConnectionCore>> handshaking_;
  std::deque<std::shared_ptr<ConnectionCore>> ready_;
  Signal accepted_;
  bool closed_ = false;
};

}  // namespace detail

Result<std::unique_ptr<Listener>> Listener::Listen(const Executor& ex, const asio::ip::udp::endpoint& endpoint,
                                                   ServerTls tls, Settings settings, ListenerLimits limits) {
  const auto* io = ex.target<detail::ConnectionCore::Ex>();
  if (io == nullptr) return Error::New("quic: listen needs the network thread's executor");
  auto socket = std::make_shared<detail::udp::socket>(*io);
  ErrorCode ec;
  socket->open(endpoint.protocol(), ec);
  if (!ec) socket->bind(endpoint, ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec) return Error::Wrap(fmt::format("quic: listen on udp {}", detail::FormatUdpEndpoint(endpoint)), Error::FromCode(ec));
  detail::TuneSocket(*socket);
  auto core = std::make_shared<detail::ListenerCore>(*io, std::move(socket), std::move(tls), settings, limits);
  asio::co_spawn(*io, core->ReceiveLoop(), asio::detached);
  return std::unique_ptr<Listener>(new Listener(std::move(core)));
}

Listener::~Listener() {
  // Runs at once on the executor's own thread and is posted from any other. The captured copy
  // keeps the core alive until Close has run.
  asio::dispatch(core_->executor(), [core = core_] { core->Close(); });
}

Awaitable<Result<std::unique_ptr<Connection>>> Listener::Accept() { return core_->Accept(); }
void Listener::Close() { core_->Close(); }
std::uint16_t Listener::Port() const { return core_->Port(); }
std::size_t Listener::NumConnections() const { return core_->NumConnections(); }

}  // namespace brindlow::net::quic
