// Owned tasks: a coroutine started under a context, stoppable and awaitable by its
// owner. A failure inside a task is logged, never silently lost.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"

namespace brindlow {

class Task {
 public:
  // The body receives the task's own context (a child of the parent given to Start).
  using Body = std::function<Awaitable<void>(ContextPtr)>;

  Task() = default;
  // Starts body on ex. Cancelling the task's context (Stop, or cancelling any
  // ancestor) cancels whatever the body is awaiting at that moment and every
  // later wait in it.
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
  struct State;
  std::shared_ptr<State> st_;
};

// Tasks of one owner. The owner stops and awaits them before it goes away.
class TaskGroup {
 public:
  TaskGroup(Executor ex, ContextPtr parent);
  ~TaskGroup();  // stops what still runs; the owner should have awaited Wait() first
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  Task Spawn(std::string name, Task::Body body);
  void StopAll(Error cause = {});
  Awaitable<void> Wait();  // until every spawned task has ended
  std::size_t Running();

 private:
  Executor ex_;
  ContextPtr ctx_;
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace brindlow
