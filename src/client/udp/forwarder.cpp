/*
 * Moves UDP datagrams between sockets and the tunnel's message queues. On the proxy side,
 * Forwarder starts ForwarderReader, which finds or opens a socket for each user address and spawns
 * a PeerWriter to carry that socket's replies back; they share ForwarderState, and each writer
 * removes its own table entry. On the visitor side, ForwardUserConn reads one socket while a
 * spawned UserConnSender writes to it. Packets offered to a full send queue are lost, so the
 * socket loops do not stall on the tunnel.
 */
#include "client/udp/forwarder.h"

#include <array>
#include <map>

#include <boost/asio/steady_timer.hpp>

#include "base/buffer_pool.h"
#include "net/proxy/proxy_protocol.h"

namespace brindlow::udp {

namespace {

using Socket = asio::ip::udp::socket;
using SocketPtr = std::shared_ptr<Socket>;

struct Peer {
  msg::UDPAddr addr;
  SocketPtr sock;
};

struct ForwarderState {
  ForwarderOptions opts;
  std::shared_ptr<PacketChannel> read;
  std::shared_ptr<MessageChannel> send;
  // Only the network thread touches the table: its tasks share one executor.
  std::map<std::string, Peer> table;  // by user address text
};

void CloseQuietly(Socket& s) {
  ErrorCode ec;
  s.close(ec);
}

// Reads the local service's replies for one user until the socket is idle or closed.
Awaitable<void> PeerWriter(std::shared_ptr<ForwarderState> st, std::string key, Peer peer) {
  pool::Buffer buf(st->opts.buffer_size);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer idle(ex);
  // Runs on every way out of the coroutine, including its destruction when the task is stopped.
  // The entry goes only if it still holds this writer's socket, so another socket stored under the
  // same key would stay.
  struct Cleanup {
    ForwarderState& st;
    const std::string& key;
    const SocketPtr& sock;
    ~Cleanup() {
      auto it = st.table.find(key);
      if (it != st.table.end() && it->second.sock == sock) st.table.erase(it);
      CloseQuietly(*sock);
    }
  } cleanup{*st, key, peer.sock};
  for (;;) {
    // Restarted before each receive, so the limit counts from the last reply; datagrams sent
    // towards the service do not extend it.
    idle.expires_after(st->opts.idle);
    // A cancelled wait arrives with ec set and does nothing. A real expiry closes the socket,
    // which fails the pending receive and ends the loop. The captured pointer keeps the socket
    // alive until the handler has run.
    idle.async_wait([sock = peer.sock](const ErrorCode& ec) {
      if (!ec) CloseQuietly(*sock);
    });
    auto [ec, n] = co_await peer.sock->async_receive(asio::buffer(buf.data(), buf.size()), kUseTuple);
    idle.cancel();
    if (ec) co_return;
    if (!st->send->IsOpen()) co_return;
    msg::UDPPacket p;
    p.Content.data.assign(reinterpret_cast<const char*>(buf.data()), n);
    p.RemoteAddr = peer.addr;
    (void)st->send->TrySend(msg::Message{std::move(p)});  // a full queue drops the reply
  }
}

// Empty when no version is configured, when the user's address does not convert to an endpoint, or
// when the header cannot be built; the reader then sends the payload alone. A version other than
// "v1" selects "v2".
std::string ProxyHeader(const ForwarderOptions& opts, const msg::UDPAddr& user) {
  if (opts.proxy_protocol_version.empty()) return {};
  auto src = FromUDPAddr(user);
  if (!src) return {};
  auto h = net::BuildProxyProtocolHeader(net::Addr{"udp", EndpointText(*src)}, net::Addr{"udp", EndpointText(opts.local)},
                                         opts.proxy_protocol_version == "v1" ? "v1" : "v2");
  return h.ok() ? std::move(h).value() : std::string();
}

Awaitable<void> ForwarderReader(std::shared_ptr<ForwarderState> st, TaskGroup* tasks) {
  auto ex = co_await asio::this_coro::executor;
  // When the reader ends, closing the sockets makes the writers' receives fail, and each writer
  // then erases its own entry. Nothing is erased here, so the loop's iterators stay valid.
  struct CloseAll {
    ForwarderState& st;
    ~CloseAll() {
      for (auto& [key, peer] : st.table) CloseQuietly(*peer.sock);
    }
  } close_all{*st};
  for (;;) {
    auto next = co_await st->read->Receive();
    if (!next) co_return;
    const msg::UDPPacket& p = *next;
    const std::string* payload = &p.Content.data;
    if (!p.RemoteAddr) continue;  // no user to answer
    const std::string key = UDPAddrText(*p.RemoteAddr);
    SocketPtr sock;
    bool fresh = false;
    if (auto it = st->table.find(key); it != st->table.end()) {
      sock = it->second.sock;
    } else {
      // At the limit only packets from new addresses are dropped. With max_peers 1024 and 1024
      // entries, known users go on being served, and a new one gets in once a writer has removed
      // its entry.
      if (st->table.size() >= st->opts.max_peers) continue;
      sock = std::make_shared<Socket>(ex);
      ErrorCode ec;
      sock->open(st->opts.local.protocol(), ec);
      // Connecting fixes the destination for async_send and makes the socket accept datagrams from
      // the local service's endpoint only.
      if (!ec) sock->connect(st->opts.local, ec);
      if (ec) continue;
      st->table[key] = Peer{*p.RemoteAddr, sock};
      fresh = true;
    }
    const std::string header = ProxyHeader(st->opts, *p.RemoteAddr);
    // Both buffers go out in one datagram, header first, so the header is repeated on each packet
    // of a user.
    const std::array<asio::const_buffer, 2> datagram{asio::buffer(header), asio::buffer(*payload)};
    auto [ec, n] = co_await sock->async_send(datagram, kUseTuple);
    if (ec) CloseQuietly(*sock);  // its writer removes the entry
    // Spawned even after a failed send: the entry is already in the table, and the writer's
    // receive on the closed socket fails at once, which runs the cleanup that removes it.
    if (fresh) {
      tasks->Spawn("udp forwarder peer", [st, key, peer = Peer{*p.RemoteAddr, sock}](ContextPtr) {
        return PeerWriter(st, key, peer);
      });
    }
  }
}

// Ends when `read` is closed. Packets without a usable address are skipped, so one bad record does
// not stop delivery to other users.
Awaitable<void> UserConnSender(std::shared_ptr<Socket> sock, std::shared_ptr<PacketChannel> read) {
  for (;;) {
    auto next = co_await read->Receive();
    if (!next) co_return;
    const std::string* payload = &next->Content.data;
    if (!next->RemoteAddr) continue;
    auto to = FromUDPAddr(*next->RemoteAddr);
    if (!to) continue;
    auto [ec, n] = co_await sock->async_send_to(asio::buffer(*payload), *to, kUseTuple);
    (void)ec;  // a user that cannot be reached loses this datagram
  }
}

}  // namespace

std::string EndpointText(const Endpoint& ep) {
  const auto host = ep.address().to_string();
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(ep.port());
  return host + ":" + std::to_string(ep.port());
}

void Forwarder(TaskGroup& tasks, ForwarderOptions opts, std::shared_ptr<PacketChannel> read,
               std::shared_ptr<MessageChannel> send) {
  auto st = std::make_shared<ForwarderState>();
  st->opts = std::move(opts);
  st->read = std::move(read);
  st->send = std::move(send);
  tasks.Spawn("udp forwarder", [st, t = &tasks](ContextPtr) { return ForwarderReader(st, t); });
}

Awaitable<void> ForwardUserConn(TaskGroup& tasks, std::shared_ptr<Socket> sock, std::shared_ptr<PacketChannel> read,
                                std::shared_ptr<MessageChannel> send, std::size_t buffer_size) {
  // The two directions end separately: closing the socket ends the receive loop below, while the
  // sender task goes on until `read` is closed or the task is stopped.
  tasks.Spawn("udp user sender", [sock, read](ContextPtr) { return UserConnSender(sock, read); });
  pool::Buffer buf(buffer_size);
  Endpoint from;
  for (;;) {
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf.data(), buf.size()), from, kUseTuple);
    if (ec) co_return;
    // The packet copies both payload and sender, since the next receive overwrites `buf` and
    // `from`.
    const msg::Message m{NewUDPPacket(std::span<const unsigned char>(buf.data(), n), from)};
    (void)send->TrySend(m);  // a full queue drops the datagram
  }
}

}  // namespace brindlow::udp
