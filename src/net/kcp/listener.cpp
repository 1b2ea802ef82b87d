/*
 * Shares one UDP socket among many KCP sessions. ReadLoop receives datagrams in batches, and
 * OnDatagram gives each to the session of its source address or, when MayOpen agrees, opens a
 * session and queues it for Accept. The listener holds its sessions in a map and each session
 * holds the listener through its link, until the session's Abort calls Ended or Close empties the
 * map.
 */
#include "net/kcp/listener.h"

#include <array>

#include <boost/asio/steady_timer.hpp>

#include "net/kcp/fec.h"
#include "net/kcp/segment.h"

namespace brindlow::net::kcp {

// The local address is read from socket_, not from s, which has been moved from by then; socket_
// must therefore stay declared before local_.
Listener::Listener(udp::UdpSocket s, ListenerOptions o)
    : socket_(std::move(s)), o_(std::move(o)), local_(udp::FormatEndpoint(socket_.LocalEndpoint())) {}

Listener::~Listener() { Close(); }

Result<std::shared_ptr<Listener>> Listener::Listen(NetExecutor ex, const udp::Endpoint& local, ListenerOptions o) {
  auto socket = udp::UdpSocket::Open(ex, local, 4 * 1024 * 1024);
  if (!socket) return Error::Wrap("listen kcp", socket.error());
  auto l = std::make_shared<Listener>(std::move(*socket), std::move(o));
  l->accept_wake_ = std::make_unique<asio::steady_timer>(ex);
  asio::co_spawn(ex, ReadLoop(l), asio::detached);
  return l;
}

std::uint16_t Listener::Port() const { return socket_.LocalEndpoint().port(); }

// Holds the listener only while it reads; ends when the socket closes.
Awaitable<void> Listener::ReadLoop(std::shared_ptr<Listener> self) {
  std::weak_ptr<Listener> weak = self;
  self.reset();
  std::array<udp::RecvSlot, 32> slots;
  for (;;) {
    auto l = weak.lock();
    if (!l || l->closed_) co_return;
    auto wait = l->socket_.WaitReadable();
    l.reset();  // not kept alive by a wait
    if (auto ec = co_await std::move(wait); ec) co_return;
    l = weak.lock();
    // During the wait the listener may have been closed or its last owner may have gone.
    if (!l || l->closed_) co_return;
    auto [ec, n] = l->socket_.ReceiveBatch(slots);
    if (ec) co_return;
    for (std::size_t i = 0; i < n && !l->closed_; ++i) l->OnDatagram(slots[i].from, slots[i].bytes());
  }
}

bool Listener::MayOpen(const udp::Endpoint& from, std::span<const unsigned char> d, std::uint32_t& conv) const {
  // The limits come first, so a full listener turns a datagram away without parsing it.
  if (sessions_.size() >= o_.max_sessions || backlog_.size() >= o_.accept_backlog) return false;
  if (auto it = per_ip_.find(from.address()); it != per_ip_.end() && it->second >= o_.max_sessions_per_ip) return false;
  std::span<const unsigned char> kcp = d;
  if (o_.session.data_shards > 0) {
    FecPacket p;
    // A parity datagram holds no plain segments, so no conversation id can be read from it.
    if (!ParseFecPacket(d, p) || p.type != kFecTypeData) return false;
    kcp = d.subspan(kFecDataHeader);
  }
  // Only the start of a conversation opens a session: the peer's first data segment.
  // Stray datagrams of a session that ended here (retransmissions) open nothing.
  while (!kcp.empty()) {
    ParsedSegment seg;
    std::size_t used = 0;
    if (ParseSegment(kcp, seg, used) != SegmentError::kNone) return false;
    if (seg.header.cmd == kPush && seg.header.sn == 0) {
      conv = seg.header.conv;
      return true;
    }
    // used is at least the 24 bytes of a header, so the loop moves forward each time and ends.
    kcp = kcp.subspan(used);
  }
  return false;
}

void Listener::OnDatagram(const udp::Endpoint& from, std::span<const unsigned char> d) {
  if (auto it = sessions_.find(from); it != sessions_.end()) {
    auto s = it->second;  // the session may end (and be forgotten) inside
    s->OnDatagram(d);
    return;
  }
  std::uint32_t conv = 0;
  if (!MayOpen(from, d, conv)) {
    ++dropped_;
    return;
  }
  SessionOptions so = o_.session;
  so.kcp.conv = conv;
  auto s = std::make_shared<Session>(socket_.get_executor(), so, shared_from_this(), from);
  // The session is entered in the map, the count and the backlog before it gets the datagram: it
  // may end while handling it, and Ended then has to find it to undo all three.
  sessions_.emplace(from, s);
  ++per_ip_[from.address()];
  backlog_.push_back(s);
  s->OnDatagram(d);
  WakeAcceptor();
}

void Listener::WakeAcceptor() {
  if (accept_wake_) accept_wake_->cancel();
}

void Listener::Ended(Session& s) {
  auto it = sessions_.find(s.peer());
  // The pointer check keeps a session that is no longer registered from removing a newer one at
  // the same address.
  if (it == sessions_.end() || it->second.get() != &s) return;
  auto ip = per_ip_.find(s.peer().address());
  // Dropping the entry at zero keeps the map from growing with each address ever seen.
  if (ip != per_ip_.end() && --ip->second == 0) per_ip_.erase(ip);
  auto keep = it->second;  // freed after the map no longer points at it
  sessions_.erase(it);
  std::erase(backlog_, keep);
}

Awaitable<Result<ConnPtr>> Listener::Accept() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return Error::New("listener closed", &errkind::kClosed);
    while (!backlog_.empty()) {
      auto s = std::move(backlog_.front());
      backlog_.pop_front();
      if (!s->ended()) co_return MakeSessionConn(std::move(s));
    }
    // The timer is used as a signal: its time never comes, and a cancel ends the wait.
    accept_wake_->expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await accept_wake_->async_wait(kUseTuple);
    if (ec && ec != asio::error::operation_aborted) co_return Error::FromCode(ec);
    // Cancelled: either a new session came (WakeAcceptor) or the caller gave up.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return Error::FromCode(asio::error::operation_aborted);
  }
}

void Listener::Close() {
  if (closed_) return;
  closed_ = true;
  socket_.Close();
  // Each Abort calls back into Ended, which would erase from the map under the loop below. With
  // the sessions moved out, Ended finds nothing and returns at once.
  auto sessions = std::move(sessions_);
  sessions_.clear();
  per_ip_.clear();
  backlog_.clear();
  for (auto& [ep, s] : sessions) s->Abort(asio::error::operation_aborted);
  // A waiting Accept wakes, sees closed_ and reports the end.
  WakeAcceptor();
}

}  // namespace brindlow::net::kcp
