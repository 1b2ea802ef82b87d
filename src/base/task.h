// Owned tasks: a coroutine started under a context, stoppable and awaitable by its
// owner. A failure inside a task is logged, never silently lost.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"

namespace brindlow {

// Inside a body, cancellation ends the wait in progress and makes every later
// co_await (of an operation or of another coroutine) throw operation_aborted at once
// (Asio's throw-if-cancelled rule), so a cancelled task cannot block again. Work that
// must still run after cancellation — a graceful close, awaiting stopped children —
// first turns that rule off for the rest of the task:
//
//   co_await asio::this_coro::throw_if_cancelled(false);
//   children.StopAll();
//   co_await children.Wait();
//   co_await with_timeout(GracefulClose(), 500ms);   // later waits are not cut short: bound them
//
// Join() itself is never cut short once it waits.
class Task {
 public:
  // The body receives the task's own context (a child of the parent given to Start).
  using Body = std::function<Awaitable<void>(ContextPtr)>;

  Task() = default;
  // Starts body on ex. The body never runs inside Start: it is posted, so Start
  // may be called under a lock or from a handler. Cancelling the task's context
  // (Stop, or cancelling any ancestor, also before the body got to run) cancels
  // whatever the body is awaiting at that moment and every later wait in it.
  static Task Start(const Executor& ex, const ContextPtr& parent, std::string name, Body body);

  explicit operator bool() const { return st_ != nullptr; }
  void Stop(Error cause = {}) const;  // safe from any thread
  bool Done() const;
  Awaitable<void> Join() const;  // waits until the body has returned
  void JoinBlocking() const;     // the same, for a thread other than the task's own
  // The failure that ended the body (an exception other than cancellation).
  Error Failure() const;
  const ContextPtr& context() const;
  const std::string& name() const;

 private:
  friend class TaskGroup;
  struct State;
  static Task Launch(const Executor& ex, const ContextPtr& parent, std::string name, Body body,
                     std::function<void()> on_end);
  std::shared_ptr<State> st_;
};

// Tasks of one owner. The owner stops and awaits them before it goes away.
class TaskGroup {
 public:
  TaskGroup(Executor ex, ContextPtr parent);
  // The owner must have stopped and awaited its tasks (StopAll, then Wait): a task
  // that outlives its owner touches freed memory. Checked in debug builds.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  Task Spawn(std::string name, Task::Body body);  // O(1)
  void StopAll(Error cause = {});
  Awaitable<void> Wait();  // until every spawned task has ended
  std::size_t Running();

 private:
  // Shared with the tasks, which leave the list themselves when they end.
  struct Members {
    std::mutex mu;
    std::list<Task> running;
  };
  Executor ex_;
  ContextPtr ctx_;
  std::shared_ptr<Members> members_;
};

}  // namespace brindlow
