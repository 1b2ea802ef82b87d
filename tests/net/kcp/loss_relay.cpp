/*
 * Relays datagrams between two loopback sockets and loses a random share on the way. The
 * constructor opens both sockets and starts one Pump per direction. Both pumps hold the State
 * through a shared_ptr, so it outlives the LossRelay until each has noticed that the destructor
 * closed its socket. They share the generator, the counters and the near address without locks, so
 * the executor must not run them in parallel.
 */
#include "loss_relay.h"

#include <array>
#include <random>

#include <boost/asio/ip/address_v4.hpp>

namespace brindlow::net::kcp::test {

struct LossRelay::State {
  State(udp::UdpSocket f, udp::UdpSocket b) : front(std::move(f)), back(std::move(b)) {}
  udp::UdpSocket front, back;
  udp::Endpoint near, far;
  std::mt19937 rng;
  double drop = 0;
  std::uint64_t forwarded = 0, dropped = 0;
};

namespace {

udp::UdpSocket OpenLoopback(NetExecutor ex) {
  auto s = udp::UdpSocket::Open(ex, udp::Endpoint(asio::ip::address_v4::loopback(), 0), 4 << 20);
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

// Moves datagrams from `from` to `to` (towards `dest`) until the relay closes.
Awaitable<void> Pump(std::shared_ptr<LossRelay::State> s, bool towards_far) {
  std::array<udp::RecvSlot, 32> slots;
  std::array<udp::OutDatagram, 32> out;
  udp::UdpSocket& from = towards_far ? s->front : s->back;
  udp::UdpSocket& to = towards_far ? s->back : s->front;
  std::uniform_real_distribution<> coin(0, 1);
  for (;;) {
    if (auto ec = co_await from.WaitReadable(); ec || !from.is_open()) co_return;
    auto [ec, n] = from.ReceiveBatch(slots);
    if (ec) co_return;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A near side not given is the first sender to front().
      if (towards_far && s->near.port() == 0) s->near = slots[i].from;
      // Until the near side has sent something there is no address to forward to. Such datagrams
      // count neither as forwarded nor as dropped.
      if (!towards_far && s->near.port() == 0) continue;
      // The coin lies in [0, 1), so a drop of 0 loses nothing and 1 loses everything.
      if (coin(s->rng) < s->drop) {
        ++s->dropped;
        continue;
      }
      ++s->forwarded;
      // The entry points into `slots`, so the batch must be sent before the next ReceiveBatch
      // fills them again.
      out[k++] = {asio::buffer(slots[i].buf.data(), slots[i].size), towards_far ? &s->far : &s->near};
    }
    to.SendBatch(std::span(out.data(), k));
  }
}

}  // namespace

LossRelay::LossRelay(NetExecutor ex, const udp::Endpoint& near, const udp::Endpoint& far, double drop, unsigned seed)
    : s_(std::make_shared<State>(OpenLoopback(ex), OpenLoopback(ex))) {
  s_->near = near;
  s_->far = far;
  s_->drop = drop;
  s_->rng.seed(seed);
  asio::co_spawn(ex, Pump(s_, true), asio::detached);
  asio::co_spawn(ex, Pump(s_, false), asio::detached);
}

LossRelay::~LossRelay() {
  s_->front.Close();
  s_->back.Close();
}

udp::Endpoint LossRelay::front() const { return s_->front.LocalEndpoint(); }
udp::Endpoint LossRelay::back() const { return s_->back.LocalEndpoint(); }
std::uint64_t LossRelay::forwarded() const { return s_->forwarded; }
std::uint64_t LossRelay::dropped() const { return s_->dropped; }

}  // namespace brindlow::net::kcp::test
