#include "base/task.h"

#include <cassert>
#include <condition_variable>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"

namespace brindlow {

struct Task::State {
  std::string name;
  Body body;
  ContextPtr ctx;
  std::function<void()> on_end;
  Event done;
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;
  Error failure;
  Context::Registration cancel_reg;
  // Emitted and connected on the task's executor only.
  asio::cancellation_signal signal;
};

namespace {

Error FailureOf(const std::string& name, std::exception_ptr ep, const ContextPtr& ctx) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted && ctx->Done()) return {};  // stopped, not failed
    return Error::Wrap("task " + name, Error::FromCode(e.code()));
  } catch (const std::exception& e) {
    return Error::New("task " + name + ": " + e.what());
  } catch (...) {
    return Error::New("task " + name + ": unknown exception");
  }
}

}  // namespace

Task Task::Start(const Executor& ex, const ContextPtr& parent, std::string name, Body body) {
  return Launch(ex, parent, std::move(name), std::move(body), nullptr);
}

Task Task::Launch(const Executor& ex, const ContextPtr& parent, std::string name, Body body,
                  std::function<void()> on_end) {
  Task t;
  auto st = std::make_shared<State>();
  st->name = std::move(name);
  st->body = std::move(body);
  st->ctx = Context::WithCancel(parent);
  st->on_end = std::move(on_end);
  t.st_ = st;

  // Everything the body's end touches is set up here, before the body can run on
  // another thread. The cancellation is registered first, so no cancel is lost.
  st->cancel_reg = st->ctx->OnCancel(ex, [weak = std::weak_ptr<State>(st)] {
    if (auto s = weak.lock()) s->signal.emit(asio::cancellation_type::terminal);
  });

  auto completion = [st, ex](std::exception_ptr ep) {
    if (ep) {
      Error failure = FailureOf(st->name, ep, st->ctx);
      if (failure) {
        log::Errorf("%s", failure.text().c_str());
        std::lock_guard lock(st->mu);
        st->failure = std::move(failure);
      }
    }
    st->cancel_reg.Reset();
    // The body's captures often hold the task's owner, which holds this task:
    // let go of them once the coroutine is over, so the pair can be freed.
    // The completion runs after the body's coroutine frame is gone.
    st->body = nullptr;
    if (auto on_end = std::move(st->on_end)) on_end();
    st->done.Set();  // before `ended`: JoinBlocking's caller then sees Done()
    {
      std::lock_guard lock(st->mu);
      st->ended = true;
    }
    st->ended_cv.notify_all();
    // The coroutine still uses the cancellation signal in the state until it has fully
    // unwound, after this handler: keep the state until then, even when no Task handle
    // is left.
    asio::post(ex, [st] {});
  };

  // Posted, never run on the caller's stack. co_spawn itself would start the body
  // inline when called on ex's thread.
  asio::post(ex, [st, ex, completion = std::move(completion)]() mutable {
    asio::co_spawn(ex, st->body(st->ctx), asio::bind_cancellation_slot(st->signal.slot(), std::move(completion)));
    // A cancel that came before the slot was connected emitted into nothing.
    if (st->ctx->Done()) st->signal.emit(asio::cancellation_type::terminal);
  });
  return t;
}

void Task::Stop(Error cause) const {
  if (st_) st_->ctx->Cancel(std::move(cause));
}

bool Task::Done() const { return !st_ || st_->done.IsSet(); }

Awaitable<void> Task::Join() const {
  if (!st_) return []() -> Awaitable<void> { co_return; }();
  // The wait holds the event's state, not this Task.
  return st_->done.WaitUncancellable();
}

void Task::JoinBlocking() const {
  if (!st_) return;
  std::unique_lock lock(st_->mu);
  st_->ended_cv.wait(lock, [this] { return st_->ended; });
}

Error Task::Failure() const {
  if (!st_) return {};
  std::lock_guard lock(st_->mu);
  return st_->failure;
}

const ContextPtr& Task::context() const { return st_->ctx; }
const std::string& Task::name() const { return st_->name; }

TaskGroup::TaskGroup(Executor ex, ContextPtr parent)
    : ex_(std::move(ex)), ctx_(Context::WithCancel(parent)), members_(std::make_shared<Members>()) {}

TaskGroup::~TaskGroup() {
  StopAll();
  std::lock_guard lock(members_->mu);
  assert(members_->running.empty() && "TaskGroup destroyed with tasks still running: StopAll and Wait first");
}

Task TaskGroup::Spawn(std::string name, Task::Body body) {
  std::lock_guard lock(members_->mu);
  auto it = members_->running.emplace(members_->running.end());
  // The task cannot end before the lock is released: its end takes the lock to leave the list.
  *it = Task::Launch(ex_, ctx_, std::move(name), std::move(body), [weak = std::weak_ptr<Members>(members_), it] {
    if (auto m = weak.lock()) {
      std::lock_guard l(m->mu);
      m->running.erase(it);
    }
  });
  return *it;
}

void TaskGroup::StopAll(Error cause) { ctx_->Cancel(std::move(cause)); }

Awaitable<void> TaskGroup::Wait() {
  auto members = members_;
  for (;;) {
    Task next;
    {
      std::lock_guard lock(members->mu);
      if (members->running.empty()) co_return;
      next = members->running.front();
    }
    co_await next.Join();
  }
}

std::size_t TaskGroup::Running() {
  std::lock_guard lock(members_->mu);
  return members_->running.size();
}

}  // namespace brindlow
