// Scriptable runtime, in-memory credential store and recording publish callback for
// the controller tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "desktop/controller.h"

namespace brindlow::desktop::testing {

constexpr auto kWaitLimit = std::chrono::seconds(5);

// Waits (bounded) on a condition over state guarded by mu.
template <class Pred>
bool waitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, kWaitLimit, pred);
}

// One call of Run that the test drives: report statuses, end it with or without error.
struct ScriptedRun {
  std::string account, password;
  ContextPtr ctx;        // the context the controller handed in
  ContextPtr finishCtx;  // cancelled by Finish
  Error result;
  std::atomic<bool> returned{false};
  Event release;  // set to let a held Run return

  // Like a real runtime, a run can report only until its Run has returned.
  void Report(const sub::DesktopStatus& s) {
    StatusCallback cb;
    {
      std::lock_guard lk(mu);
      cb = onStatus;
    }
    if (cb) cb(s);
  }
  void SetCallback(StatusCallback cb) {
    std::lock_guard lk(mu);
    onStatus = std::move(cb);  // the callback holds the controller: dropped when Run returns
  }

 private:
  std::mutex mu;
  StatusCallback onStatus;

 public:
  void Finish(Error err = {}) {
    result = std::move(err);
    finishCtx->Cancel();
  }
};

class ScriptedRuntime final : public desktopRuntime {
 public:
  Awaitable<Error> Run(ContextPtr ctx, std::string account, std::string password, StatusCallback onStatus) override {
    auto run = std::make_shared<ScriptedRun>();
    run->account = account;
    run->password = password;
    run->ctx = ctx;
    run->finishCtx = WithCancel(ctx);
    run->SetCallback(std::move(onStatus));
    {
      std::lock_guard lk(mu_);
      runs_.push_back(run);
    }
    cv_.notify_all();
    co_await run->finishCtx->Wait();
    if (holdAtEnd) co_await run->release.Wait();
    Error err = ctx->Done() ? Error{} : run->result;  // ending by cancellation is no error
    run->SetCallback(nullptr);
    run->returned = true;
    cv_.notify_all();
    co_return err;
  }

  // Answers with the next scripted result, or waits until its context ends (time limit
  // or Close) when none is left.
  Awaitable<Result<desktopUpdateInfo>> Probe(ContextPtr ctx) override {
    std::optional<Result<desktopUpdateInfo>> next;
    {
      std::lock_guard lk(mu_);
      ++probes_;
      if (!probeResults.empty()) {
        next.emplace(probeResults.front());
        probeResults.pop_front();
      }
    }
    cv_.notify_all();
    if (!next) {
      co_await ctx->Wait();
      next.emplace(ctx->Err());
    }
    co_return std::move(*next);
  }

  // Reports each scripted progress line, then ends with applyResult.
  Awaitable<Error> ApplyUpdate(ContextPtr, ProgressCallback progress) override {
    for (const auto& line : progressLines) progress(line);
    co_return applyResult;
  }

  std::deque<Result<desktopUpdateInfo>> probeResults;  // set before the probes run
  std::vector<std::string> progressLines;
  Error applyResult;

  // When set, Run does not return after its end until the test sets `release`.
  std::atomic<bool> holdAtEnd{false};

  // The n-th call of Run (0-based), once it has started.
  std::shared_ptr<ScriptedRun> WaitRun(std::size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWaitLimit, [&] { return runs_.size() > n; })) return nullptr;
    return runs_[n];
  }
  std::size_t Runs() {
    std::lock_guard lk(mu_);
    return runs_.size();
  }
  // Drops the recorded runs: their status callbacks hold the controller, which holds
  // this runtime, so a finished test lets go of them.
  void Forget() {
    std::lock_guard lk(mu_);
    runs_.clear();
  }
  int Probes() {
    std::lock_guard lk(mu_);
    return probes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<ScriptedRun>> runs_;
  int probes_ = 0;
};

// An in-memory store that records the thread of each call and can be held shut, as
// a keyring that waits for the user to unlock it.
class MemoryStore final : public credentialStore {
 public:
  std::optional<credentials> stored;
  Error loadErr, saveErr, deleteErr;  // failures to inject; set before the call
  int loads = 0, saves = 0, deletes = 0;
  std::vector<std::thread::id> callers;

  Result<credentials> Load() override {
    return Call(loads, [&]() -> Result<credentials> {
      if (loadErr) return loadErr;
      if (!stored) return Error::New("secret not found in keyring");
      return *stored;
    });
  }
  Error Save(const credentials& c) override {
    return Call(saves, [&] {
      if (saveErr) return saveErr;
      stored = c;
      return Error{};
    });
  }
  Error Delete() override {
    return Call(deletes, [&] {
      if (deleteErr) return deleteErr;
      stored.reset();
      return Error{};
    });
  }

  // While held, calls wait inside the store until Release.
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits (bounded) until a call is inside the store and held there.
  bool WaitHeldCall() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWaitLimit, [&] { return waiting_ > 0; });
  }
  // Waits (bounded) until pred holds over the counters and fields above.
  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWaitLimit, [&] { return pred(); });
  }
  template <class F>
  auto Locked(F fn) {
    std::lock_guard lk(mu_);
    return fn();
  }

 private:
  template <class F>
  std::invoke_result_t<F> Call(int& counter, F body) {
    std::unique_lock lk(mu_);
    callers.push_back(std::this_thread::get_id());
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    --waiting_;
    ++counter;
    auto r = body();
    cv_.notify_all();
    return r;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

// Records every published state.
class Recorder {
 public:
  controller::PublishFn Fn() {
    return [this](const viewState& s) {
      {
        std::lock_guard lk(mu_);
        states_.push_back(s);
      }
      cv_.notify_all();
    };
  }
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return states_.size();
  }
  viewState Last() {
    std::lock_guard lk(mu_);
    return states_.back();
  }
  std::vector<viewState> All() {
    std::lock_guard lk(mu_);
    return states_;
  }
  // Waits until a state published as number `from` or later satisfies pred; gives it.
  // pred runs under the recorder's lock and must not call back into the recorder.
  std::optional<viewState> WaitFor(std::function<bool(const viewState&)> pred, std::size_t from = 0) {
    std::unique_lock lk(mu_);
    std::optional<viewState> hit;
    cv_.wait_for(lk, kWaitLimit, [&] {
      for (std::size_t i = from; i < states_.size(); ++i)
        if (const auto& s = states_[i]; pred(s)) {
          hit = s;
          return true;
        }
      return false;
    });
    return hit;
  }
  std::optional<viewState> WaitPhase(const std::string& phase) {
    return WaitFor([&](const viewState& s) { return s.Phase == phase; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<viewState> states_;
};

}  // namespace brindlow::desktop::testing
