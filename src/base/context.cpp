/*
 * Builds a tree of cancellable scopes in which a child owns its parent and the parent knows its
 * children only weakly. Cancel, a passed deadline and a cancelled parent all end in CancelWith,
 * which flips the state once under mu_, empties the child and callback maps, and then acts on them
 * unlocked. Callbacks run later on their own executors, where a CancelCallback settles the race
 * between running and being reset. Adopt, OnCancel and WithDeadline check cancelled_ under mu_ as
 * they register, so a concurrent cancel is handled by exactly one side.
 */
#include "base/context.h"

#include <boost/asio/post.hpp>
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

// ---------------------------------------------------------------- callbacks

namespace detail {

void CancelCallback::Post(std::shared_ptr<CancelCallback> cb) {
  // Copied out first, because the capture below empties cb.
  auto ex = cb->ex_;
  asio::post(ex, [cb = std::move(cb)] { cb->Run(); });
}

void CancelCallback::Run() {
  {
    std::lock_guard lock(mu_);
    if (stage_ != Stage::kArmed) return;
    stage_ = Stage::kRunning;
    runner_ = std::this_thread::get_id();
  }
  // Runs unlocked, so fn may reset its own registration: Reset then sees its own thread in runner_
  // and returns instead of waiting for itself.
  fn_();
  std::function<void()> done;  // its captures go away outside the lock
  {
    std::lock_guard lock(mu_);
    stage_ = Stage::kFinished;
    done = std::move(fn_);
  }
  finished_.notify_all();
}

void CancelCallback::Reset() {
  std::function<void()> dropped;
  std::unique_lock lock(mu_);
  if (stage_ == Stage::kArmed) {
    stage_ = Stage::kDropped;
    dropped = std::move(fn_);
  } else if (stage_ == Stage::kRunning && runner_ != std::this_thread::get_id()) {
    finished_.wait(lock, [this] { return stage_ == Stage::kFinished; });
  }
  lock.unlock();
}

}  // namespace detail

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
    cb_ = std::move(o.cb_);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (!cb_) return;
  // Goes through cb_ rather than the context, so it also disarms a callback that CancelWith has
  // already taken out of the map and posted but that has not started.
  cb_->Reset();
  if (auto c = ctx_.lock()) c->Unregister(id_);
  ctx_.reset();
  cb_.reset();
  id_ = 0;
}

// ---------------------------------------------------------------- tree

Context::Context(Private, ContextPtr parent, const void* value_key, std::shared_ptr<void> value)
    : parent_(std::move(parent)), value_key_(value_key), value_(std::move(value)) {}

Context::~Context() {
  if (parent_) {
    std::lock_guard lock(parent_->mu_);
    // Erasing an id that is gone does nothing, as when the parent was cancelled and emptied its
    // map; 0, the id of a child never adopted, is not handed out.
    parent_->children_.erase(id_in_parent_);
  }
  StopTimer();
  // done_ goes last and completes its waiters with operation_aborted.
}

ContextPtr Context::Background() {
  // Never cancelled; every context tree hangs below it.
  static const ContextPtr bg = std::make_shared<Context>(Private{}, nullptr, nullptr, nullptr);
  return bg;
}

ContextPtr Context::Make(const ContextPtr& parent, const void* value_key, std::shared_ptr<void> value) {
  auto ctx = std::make_shared<Context>(Private{}, parent, value_key, std::move(value));
  if (parent) parent->Adopt(ctx);
  return ctx;
}

void Context::Adopt(const ContextPtr& child) {
  Error err, cause;
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      child->id_in_parent_ = next_id_++;
      children_.emplace(child->id_in_parent_, child);
      return;
    }
    err = err_;
    cause = cause_;
  }
  // Made under a parent that has already ended: it is born cancelled.
  child->CancelWith(std::move(err), std::move(cause));
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return Make(parent, nullptr, nullptr); }

// The parent's deadline is not compared: with the parent due at 5 s and the child at 10 s, the
// parent's CancelWith ends the child at 5 s and releases the child's timer.
ContextPtr Context::WithDeadline(const ContextPtr& parent, std::chrono::steady_clock::time_point deadline,
                                 const Executor& ex) {
  auto ctx = WithCancel(parent);
  if (ctx->Done()) return ctx;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  // The timer is touched on its executor only: the wait starts there, and so does
  // the cancel that releases it (queued behind the wait).
  asio::post(ex, [timer, weak = std::weak_ptr<Context>(ctx)] {
    timer->async_wait([timer, weak](ErrorCode ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->CancelWith(DeadlineError(), DeadlineError());
    });
  });
  auto release = [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); };
  {
    std::lock_guard lock(ctx->mu_);
    // Checked under the lock that CancelWith takes: either it finds release_timer_ set, or the
    // release falls to this call.
    if (!ctx->cancelled_) {
      ctx->release_timer_ = std::move(release);
      return ctx;
    }
  }
  release();  // cancelled meanwhile, from another thread
  return ctx;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, std::chrono::steady_clock::duration d, const Executor& ex) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d, ex);
}

void Context::StopTimer() {
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    release = std::move(release_timer_);
    // A moved-from std::function has an unspecified value, so it is cleared to keep the release
    // from being called twice.
    release_timer_ = nullptr;
  }
  if (release) release();
}

void Context::Cancel(Error cause) { CancelWith(CanceledError(), cause ? cause : CanceledError()); }

void Context::CancelWith(Error err, Error cause) {
  std::unordered_map<std::uint64_t, std::weak_ptr<Context>> children;
  std::unordered_map<std::uint64_t, std::shared_ptr<detail::CancelCallback>> callbacks;
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    err_ = std::move(err);
    cause_ = cause ? std::move(cause) : err_;
    children.swap(children_);
    callbacks.swap(callbacks_);
    release = std::move(release_timer_);
    release_timer_ = nullptr;
  }
  if (release) release();
  done_.Set();
  // Children end before Cancel returns: a caller may rely on the whole subtree being
  // Done() afterwards. A child carries this context's reason.
  for (auto& [id, weak] : children) {
    // Runs without mu_ because c may be the last reference, and ~Context locks its parent's mu_,
    // which is this one. err_ and cause_ can be read here since nothing writes them after the
    // first cancel.
    if (auto c = weak.lock()) c->CancelWith(err_, cause_);
  }
  for (auto& [id, cb] : callbacks) detail::CancelCallback::Post(std::move(cb));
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

Context::Registration Context::OnCancel(const Executor& ex, std::function<void()> fn) {
  auto cb = std::make_shared<detail::CancelCallback>(ex, std::move(fn));
  std::unique_lock lock(mu_);
  if (cancelled_) {
    lock.unlock();
    detail::CancelCallback::Post(cb);
    // Nothing was stored in the context, so cb alone is enough to reset this one.
    return Registration({}, 0, std::move(cb));
  }
  const auto id = next_id_++;
  callbacks_.emplace(id, cb);
  return Registration(weak_from_this(), id, std::move(cb));
}

void Context::Unregister(std::uint64_t id) {
  std::shared_ptr<detail::CancelCallback> cb;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = callbacks_.find(id);
  // Absent once CancelWith has swapped the map out.
  if (it != callbacks_.end()) {
    cb = std::move(it->second);
    callbacks_.erase(it);
  }
}

}  // namespace brindlow
