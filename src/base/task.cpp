#include "base/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <future>

#include "base/log.h"

namespace brindlow {

struct Task::State {
  std::string name;
  Body body;
  ContextPtr ctx;
  Event done;
  std::mutex mu;
  Error failure;
  Context::Registration cancel_reg;
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
};

Task Task::Start(const Executor& ex, const ContextPtr& parent, std::string name, Body body) {
  Task t;
  auto st = std::make_shared<State>();
  st->name = std::move(name);
  st->body = std::move(body);
  st->ctx = Context::WithCancel(parent);
  t.st_ = st;

  auto completion = [st](std::exception_ptr ep) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted || !st->ctx->Done()) {
          std::lock_guard lock(st->mu);
          st->failure = Error::Wrap("task " + st->name, Error::FromCode(e.code()));
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(st->mu);
        st->failure = Error::New("task " + st->name + ": " + e.what());
      } catch (...) {
        std::lock_guard lock(st->mu);
        st->failure = Error::New("task " + st->name + ": unknown exception");
      }
      Error failure;
      {
        std::lock_guard lock(st->mu);
        failure = st->failure;
      }
      if (failure) log::Errorf("%s", failure.text().c_str());
    }
    st->cancel_reg.Reset();
    // The body's captures often hold the task's owner, which holds this task:
    // let go of them once the coroutine is over, so the pair can be freed.
    // The completion runs after the body's coroutine frame is gone.
    st->body = nullptr;
    st->done.Set();
  };

  // The body is kept in the state so that a capturing lambda outlives its coroutine.
  asio::co_spawn(ex, st->body(st->ctx), asio::bind_cancellation_slot(st->signal->slot(), std::move(completion)));

  // The signal is emitted on the task's executor, the only thread that touches it.
  st->cancel_reg = st->ctx->OnCancel([ex, sig = st->signal] {
    asio::post(ex, [sig] { sig->emit(asio::cancellation_type::terminal); });
  });
  return t;
}

void Task::Stop(Error cause) const {
  if (st_) st_->ctx->Cancel(std::move(cause));
}

bool Task::Done() const { return !st_ || st_->done.IsSet(); }

Awaitable<void> Task::Join() const {
  if (!st_) co_return;
  auto st = st_;
  co_await st->done.WaitUncancellable();
}

void Task::JoinBlocking() const {
  if (!st_) return;
  std::promise<void> p;
  auto f = p.get_future();
  st_->done.async_wait([&p](ErrorCode) { p.set_value(); });
  f.wait();
}

Error Task::Failure() const {
  if (!st_) return {};
  std::lock_guard lock(st_->mu);
  return st_->failure;
}

const ContextPtr& Task::context() const { return st_->ctx; }
const std::string& Task::name() const { return st_->name; }

TaskGroup::TaskGroup(Executor ex, ContextPtr parent) : ex_(std::move(ex)), ctx_(Context::WithCancel(parent)) {}

TaskGroup::~TaskGroup() { StopAll(); }

Task TaskGroup::Spawn(std::string name, Task::Body body) {
  auto t = Task::Start(ex_, ctx_, std::move(name), std::move(body));
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](const Task& x) { return x.Done(); });
  tasks_.push_back(t);
  return t;
}

void TaskGroup::StopAll(Error cause) { ctx_->Cancel(std::move(cause)); }

Awaitable<void> TaskGroup::Wait() {
  for (;;) {
    std::vector<Task> snapshot;
    {
      std::lock_guard lock(mu_);
      std::erase_if(tasks_, [](const Task& x) { return x.Done(); });
      snapshot = tasks_;
    }
    if (snapshot.empty()) co_return;
    for (auto& t : snapshot) co_await t.Join();
  }
}

std::size_t TaskGroup::Running() {
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](const Task& x) { return x.Done(); });
  return tasks_.size();
}

}  // namespace brindlow
