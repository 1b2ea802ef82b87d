#include "base/select.h"

#include <algorithm>
#include <random>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace brindlow::detail {

namespace {

std::size_t RandomStart(std::size_t n) {
  if (n < 2) return 0;
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// The distinct queue locks of a select, taken in address order so that two selects
// over the same queues cannot deadlock.
class LockAll {
 public:
  explicit LockAll(std::span<SelectCase* const> cases) {
    for (auto* c : cases) mus_[n_++] = &c->Mutex();
    std::sort(mus_.begin(), mus_.begin() + n_);
    n_ = static_cast<std::size_t>(std::unique(mus_.begin(), mus_.begin() + n_) - mus_.begin());
    for (std::size_t i = 0; i < n_; ++i) mus_[i]->lock();
  }
  ~LockAll() {
    for (std::size_t i = n_; i > 0; --i) mus_[i - 1]->unlock();
  }
  LockAll(const LockAll&) = delete;
  LockAll& operator=(const LockAll&) = delete;

 private:
  std::array<std::mutex*, kMaxSelectCases> mus_{};
  std::size_t n_ = 0;
};

}  // namespace

void SelectCore::Finish(std::shared_ptr<SelectCore> core, ErrorCode ec) {
  auto ex = core->ex_;
  asio::post(ex, [core = std::move(core), ec]() mutable {
    // Leave every queue first: a losing case must not stay parked (and be claimed in
    // vain) after its coroutine frame is gone.
    for (auto* c : core->cases_) {
      std::lock_guard lock(c->Mutex());
      c->UnregisterLocked(core.get());
    }
    if (core->slot_.is_connected()) core->slot_.clear();
    const std::size_t index = core->winner_.load(std::memory_order_acquire);
    auto handler = std::move(core->handler_);
    core.reset();
    std::move(handler)(ec, index);
  });
}

void StartSelect(std::span<SelectCase* const> cases, SelectHandler handler, Executor ex,
                 asio::cancellation_slot slot) {
  auto core = std::make_shared<SelectCore>(cases, std::move(handler), std::move(ex));
  bool ready = false;
  {
    LockAll lock(cases);
    // Nothing is parked yet and every queue is locked: no one else can claim the
    // select while the cases are tried.
    const std::size_t n = cases.size();
    const std::size_t start = RandomStart(n);
    for (std::size_t k = 0; k < n && !ready; ++k) {
      const std::size_t i = (start + k) % n;
      ready = cases[i]->TryLocked(*core, i);
    }
    if (!ready) {
      for (std::size_t i = 0; i < n; ++i) cases[i]->RegisterLocked(core, i);
      if (slot.is_connected()) {
        core->slot_ = slot;
        slot.assign([weak = std::weak_ptr<SelectCore>(core)](asio::cancellation_type) {
          auto c = weak.lock();
          if (c && c->Claim(SelectCore::kCancelled)) SelectCore::Finish(std::move(c), asio::error::operation_aborted);
        });
      }
    }
  }
  if (ready) SelectCore::Finish(std::move(core));
}

}  // namespace brindlow::detail
