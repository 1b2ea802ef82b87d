// A one-shot signal that any thread may set and coroutines may await.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "base/asio.h"
#include "base/error.h"
#include "base/select.h"

namespace brindlow {

namespace detail {

class EventCase;
void WakeAllLocked(struct EventState& st, const Error& result);

struct EventState {
  std::mutex mu;
  bool set = false;
  bool destroyed = false;
  struct Parked {
    std::shared_ptr<SelectCore> core;
    std::size_t index;
    EventCase* c;
  };
  std::list<Parked> waiters;
};

// A select case that proceeds once the event is set. Its outcome is no error, or
// operation_aborted when the event was destroyed first.
class EventCase final : public SelectCase {
 public:
  using result_type = Error;
  explicit EventCase(std::shared_ptr<EventState> st) : st_(std::move(st)) {}
  EventCase(EventCase&&) = default;

  std::mutex& Mutex() override { return st_->mu; }
  bool TryLocked(SelectCore& core, std::size_t index) override;
  void RegisterLocked(const std::shared_ptr<SelectCore>& core, std::size_t index) override;
  void UnregisterLocked(const SelectCore* core) override;
  Error TakeResult() { return std::move(result_); }

 private:
  friend void WakeAllLocked(EventState& st, const Error& result);
  std::shared_ptr<EventState> st_;
  Error result_;
};

}  // namespace detail

class Event {
 public:
  Event();
  // Whatever still waits completes with operation_aborted (Wait returns false).
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes every waiter; later waits complete at once. Safe from any thread.
  void Set();
  bool IsSet() const;

  // Waits until set; false when the wait was cancelled or the event destroyed instead.
  // The returned operation holds no pointer to this object.
  Awaitable<bool> Wait();
  // Waits until set, even in a coroutine that is being cancelled: owners use it to
  // await what they stopped.
  Awaitable<void> WaitUncancellable();
  // This event as a case of Select.
  detail::EventCase SetCase() const { return detail::EventCase(st_); }

 private:
  std::shared_ptr<detail::EventState> st_;
};

}  // namespace brindlow
