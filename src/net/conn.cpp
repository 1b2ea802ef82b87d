#include "net/conn.h"

#include <stdexcept>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

namespace brindlow::net {

namespace detail {

struct DeadlineTimer {
  explicit DeadlineTimer(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

void* OpArena::Allocate(std::size_t bytes, std::size_t align) {
  if (bytes <= kSlotSize && align <= alignof(std::max_align_t)) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (!used[i]) {
        used[i] = true;
        return mem[i];
      }
    }
  }
  if (align <= alignof(std::max_align_t)) return ::operator new(bytes);
  return ::operator new(bytes, std::align_val_t(align));
}

void OpArena::Deallocate(void* p, std::size_t align) {
  auto* bytes = static_cast<unsigned char*>(p);
  if (bytes >= &mem[0][0] && bytes < &mem[0][0] + sizeof mem) {
    used[static_cast<std::size_t>(bytes - &mem[0][0]) / kSlotSize] = false;
    return;
  }
  if (align <= alignof(std::max_align_t)) return ::operator delete(p);
  ::operator delete(p, std::align_val_t(align));
}

ConnCore::ConnCore() = default;
ConnCore::~ConnCore() = default;

}  // namespace detail

Conn::Conn() : core_(std::make_shared<detail::ConnCore>()) { core_->owner = this; }

Conn::~Conn() {
  assert(!core_->dir[detail::kRead].pending && !core_->dir[detail::kWrite].pending &&
         "Conn destroyed with an operation pending");
  core_->owner = nullptr;
  for (auto& d : core_->dir) {
    if (d.timer) d.timer->timer.cancel();
  }
}

void Conn::DoShutdown(ShutdownHandler h) {
  DoCloseWrite();
  asio::post(get_executor(), asio::append(std::move(h), ErrorCode{}));
}

void Conn::Close() {
  // Inline when called on the executor; otherwise queued there. The owner pointer is
  // cleared by the destructor (on the executor), so a queued close of a Conn destroyed
  // in the meantime does nothing.
  asio::dispatch(get_executor(), [core = core_] {
    if (core->owner != nullptr) core->owner->CloseNow();
  });
}

void Conn::LearnExecutor() {
  // target() points into the executor object: keep it alive while the pointer is used.
  const executor_type ex = get_executor();
  const auto* net = ex.target<NetExecutor>();
  // Connections live on the network thread's io_context (see ConnOp).
  if (net == nullptr) throw std::logic_error("Conn: the executor is not an io_context's");
  core_->ex = *net;
}

void Conn::CloseNow() {
  if (core_->closed) return;
  core_->closed = true;
  core_->write_closed = true;
  for (auto& d : core_->dir) {
    if (d.timer) d.timer->timer.cancel();
  }
  DoClose();
}

void Conn::CloseWrite() {
  if (core_->closed || core_->write_closed) return;
  core_->write_closed = true;
  DoCloseWrite();
}

ErrorCode Conn::Refuse(detail::Direction d) const {
  if (core_->closed) return asio::error::bad_descriptor;
  if (d == detail::kWrite && core_->write_closed) return asio::error::broken_pipe;
  const auto deadline = core_->dir[d].deadline;
  if (deadline != Deadline{} && std::chrono::steady_clock::now() >= deadline) return asio::error::timed_out;
  return {};
}

void Conn::SetDirectionDeadline(detail::Direction d, Deadline t) {
  auto& dir = core_->dir[d];
  dir.deadline = t;
  if (t == Deadline{}) {
    if (dir.timer) dir.timer->timer.cancel();
    return;
  }
  if (core_->closed) return;
  if (!dir.timer) dir.timer = std::make_unique<detail::DeadlineTimer>(get_executor());
  dir.timer->timer.expires_at(t);  // cancels the wait for the previous deadline
  dir.timer->timer.async_wait([weak = std::weak_ptr<detail::ConnCore>(core_), d](ErrorCode ec) {
    if (ec) return;  // re-armed, cleared or closed
    auto core = weak.lock();
    if (!core || core->owner == nullptr) return;
    auto& dir = core->dir[d];
    // The deadline may have moved after this wait completed; only a passed one counts.
    if (!dir.pending || dir.deadline == Deadline{} || std::chrono::steady_clock::now() < dir.deadline) return;
    dir.timed_out = true;
    dir.signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace brindlow::net
