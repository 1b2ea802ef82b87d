#include "base/context.h"

#include <boost/asio/steady_timer.hpp>

namespace brindlow {

namespace {
const Error& CanceledError() {
  static const Error e = Error::New("context canceled", &errkind::kCanceled);
  return e;
}
const Error& DeadlineError() {
  static const Error e = Error::New("context deadline exceeded", &errkind::kDeadlineExceeded);
  return e;
}
}  // namespace

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto c = ctx_.lock()) c->Unregister(id_);
  ctx_.reset();
  id_ = 0;
}

Context::Context(Private, ContextPtr parent) : parent_(std::move(parent)) {}

Context::~Context() = default;

ContextPtr Context::Background() {
  // Never cancelled; every context tree hangs below it.
  static const ContextPtr bg = std::make_shared<Context>(Private{}, nullptr);
  return bg;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Private{}, parent);
  if (parent) {
    std::weak_ptr<Context> weak = ctx;
    ctx->parent_reg_ = parent->OnCancel([weak] {
      if (auto c = weak.lock()) {
        // A child carries the parent's reason.
        c->CancelWith(c->parent_->Err(), c->parent_->Cause());
      }
    });
  }
  return ctx;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, std::chrono::steady_clock::time_point deadline,
                                 const Executor& ex) {
  auto ctx = WithCancel(parent);
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  std::weak_ptr<Context> weak = ctx;
  timer->async_wait([weak, timer](ErrorCode ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->CancelWith(DeadlineError(), DeadlineError());
  });
  // Release the timer early when the context ends for another reason.
  ctx->callbacks_.emplace(ctx->next_id_++, [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  return ctx;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, std::chrono::steady_clock::duration d, const Executor& ex) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d, ex);
}

void Context::Cancel(Error cause) {
  CancelWith(CanceledError(), cause ? cause : CanceledError());
}

void Context::CancelWith(Error err, Error cause) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    err_ = std::move(err);
    cause_ = cause ? std::move(cause) : err_;
    callbacks.swap(callbacks_);
  }
  done_.Set();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Error Context::Cause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

Context::Registration Context::OnCancel(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (cancelled_) {
    lock.unlock();
    fn();
    return {};
  }
  const auto id = next_id_++;
  callbacks_.emplace(id, std::move(fn));
  return Registration(weak_from_this(), id);
}

void Context::Unregister(std::uint64_t id) {
  std::function<void()> fn;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = callbacks_.find(id);
  if (it != callbacks_.end()) {
    fn = std::move(it->second);
    callbacks_.erase(it);
  }
}

Awaitable<bool> Context::Wait() { co_return co_await done_.Wait(); }

}  // namespace brindlow
