// A cap on the connections served at once (client connections, their streams and
// the users of the proxies): each holds a ticket, and none is served without one.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace brindlow::ryxs {

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  explicit ConnectionBudget(std::size_t max) : max_(max) {}

  // Gives its place back when it goes away. Used on the network thread only.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<ConnectionBudget> b) : budget_(std::move(b)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept = default;
    ~Ticket() {
      if (budget_) --budget_->in_use_;
    }

   private:
    std::shared_ptr<ConnectionBudget> budget_;
  };

  // A ticket, or none when the cap is reached.
  std::optional<Ticket> TryTake() {
    if (in_use_ >= max_) return std::nullopt;
    ++in_use_;
    return Ticket(shared_from_this());
  }
  std::size_t InUse() const { return in_use_; }
  std::size_t Max() const { return max_; }

 private:
  const std::size_t max_;
  std::size_t in_use_ = 0;
};

}  // namespace brindlow::ryxs
