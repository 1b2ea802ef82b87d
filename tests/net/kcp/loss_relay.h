// A UDP relay on loopback that drops a share of the datagrams in each direction, chosen
// by a seeded generator: the lossy network of the KCP tests. Datagrams to front() go
// to `far` from back(); datagrams to back() go to `near` from front(). A near side
// given as port 0 is the first sender to front().
#pragma once

#include <atomic>
#include <memory>

#include "net/udp/udp_socket.h"

namespace brindlow::net::kcp::test {

class LossRelay {
 public:
  // drop: share of datagrams lost, 0..1. Runs on ex until destroyed.
  LossRelay(NetExecutor ex, const udp::Endpoint& near, const udp::Endpoint& far, double drop, unsigned seed = 1);
  ~LossRelay();
  LossRelay(const LossRelay&) = delete;
  LossRelay& operator=(const LossRelay&) = delete;

  // Where the near side sends.
  udp::Endpoint front() const;
  // Where the far side sees the near side's datagrams come from.
  udp::Endpoint back() const;
  std::uint64_t forwarded() const;
  std::uint64_t dropped() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace brindlow::net::kcp::test
