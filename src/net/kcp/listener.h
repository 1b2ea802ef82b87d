// A KCP listener on one UDP socket: datagrams are sorted by source address into
// sessions; a datagram from a new address that carries the first data segment of a
// conversation opens a session with that conversation id. Everything a remote
// can make us hold is bounded: sessions in all, sessions per source IP (so one host
// flooding from many ports cannot take every place), and sessions waiting to be
// accepted. Datagrams that fit none are dropped without work.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "base/error.h"
#include "net/conn.h"
#include "net/kcp/session.h"
#include "net/udp/udp_socket.h"

namespace brindlow::net::kcp {

struct ListenerOptions {
  std::size_t max_sessions = 4096;
  std::size_t max_sessions_per_ip = 256;
  std::size_t accept_backlog = 128;
  // The settings of accepted sessions (the conversation id comes from the peer).
  SessionOptions session = SocketSessionOptions();
};

class Listener final : public DatagramLink, public std::enable_shared_from_this<Listener> {
 public:
  static Result<std::shared_ptr<Listener>> Listen(NetExecutor ex, const udp::Endpoint& local,
                                                  ListenerOptions options = {});
  ~Listener() override;

  // The next session a peer opened; fails once the listener is closed.
  Awaitable<Result<ConnPtr>> Accept();
  void Close();
  std::uint16_t Port() const;
  std::size_t SessionCount() const { return sessions_.size(); }
  std::uint64_t DroppedDatagrams() const { return dropped_; }

  // DatagramLink
  void Send(std::span<const udp::OutDatagram> batch) override { socket_.SendBatch(batch); }
  void Ended(Session& s) override;
  Addr LocalAddr() const override { return {"udp", local_}; }

  Listener(udp::UdpSocket s, ListenerOptions o);

 private:
  static Awaitable<void> ReadLoop(std::shared_ptr<Listener> self);
  void OnDatagram(const udp::Endpoint& from, std::span<const unsigned char> d);
  bool MayOpen(const udp::Endpoint& from, std::span<const unsigned char> d, std::uint32_t& conv) const;
  void WakeAcceptor();

  udp::UdpSocket socket_;
  ListenerOptions o_;
  std::string local_;
  std::map<udp::Endpoint, std::shared_ptr<Session>> sessions_;
  std::map<asio::ip::address, std::size_t> per_ip_;
  std::deque<std::shared_ptr<Session>> backlog_;
  std::unique_ptr<asio::steady_timer> accept_wake_;  // a waiting Accept sleeps on it
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace brindlow::net::kcp
