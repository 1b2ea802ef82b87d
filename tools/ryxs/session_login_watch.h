// Closes a multiplexed connection while no client is logged in over it. Until a login
// nobody knows who opened it, so it may stay only for a short while: from its start,
// and again from when its last client has gone. Owned by whoever owns the connection:
// once it is gone, nothing expires.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "base/asio.h"
#include "base/time.h"

namespace brindlow::ryxs {

class SessionLoginWatch : public std::enable_shared_from_this<SessionLoginWatch> {
 public:
  // `expire` runs on ex when the limit passes without a logged-in client.
  SessionLoginWatch(const Executor& ex, Duration limit, std::function<void()> expire);

  // Keeps the connection from expiring while it lives: one per logged-in client.
  class Client {
   public:
    explicit Client(std::weak_ptr<SessionLoginWatch> w) : watch_(std::move(w)) {}
    Client(Client&&) = default;
    Client& operator=(Client&&) = delete;
    ~Client();

   private:
    std::weak_ptr<SessionLoginWatch> watch_;
  };

  void Start();
  Client LoggedIn();
  bool HasClient() const { return clients_ > 0; }

 private:
  void Arm();

  asio::steady_timer timer_;
  const Duration limit_;
  std::function<void()> expire_;
  std::size_t clients_ = 0;
};

}  // namespace brindlow::ryxs
