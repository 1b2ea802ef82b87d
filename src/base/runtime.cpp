#include "base/runtime.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace brindlow {

Error RuntimeStoppedError() {
  static const Error e = Error::New("network runtime stopped", &errkind::kCanceled);
  return e;
}

NetRuntime::NetRuntime(std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    for (;;) {
      try {
        io_.run();
        break;
      } catch (const std::exception& e) {
        // A handler outside any task threw: report it and keep the runtime alive.
        log::Errorf("network runtime: unhandled exception: %s", e.what());
      }
    }
    exited_.set_value();
  });
  thread_id_ = id.get();
}

NetRuntime::~NetRuntime() {
  assert(!InNetworkThread() && "NetRuntime destroyed on its own network thread");
  Stop();
}

void NetRuntime::Stop(std::chrono::milliseconds drain) {
  const bool first = !stopping_.exchange(true);
  if (first) {
    root_->Cancel(RuntimeStoppedError());
    // From here the network thread ends as soon as nothing is left to do.
    work_.reset();
    if (InNetworkThread()) {
      // Waiting here would wait for this very thread: a helper keeps the bound.
      watchdog_ = std::thread([this, drain] {
        if (exited_future_.wait_for(drain) == std::future_status::timeout) Overran(drain);
      });
      return;
    }
    if (exited_future_.wait_for(drain) == std::future_status::timeout) Overran(drain);
  }
  if (InNetworkThread()) return;
  JoinAll();
}

void NetRuntime::StopOrExit(int exit_code, std::chrono::milliseconds drain) {
  overrun_exit_code_ = exit_code;
  Stop(drain);
}

void NetRuntime::Overran(std::chrono::milliseconds drain) {
  const int exit_code = overrun_exit_code_;
  if (exit_code < 0) {
    log::Warnf("network runtime: work still pending after %lld ms, stopping it", static_cast<long long>(drain.count()));
    io_.stop();
    return;
  }
  log::Warnf("network runtime: the stop overran its bound of %lld ms; leaving without ending the tasks still running",
             static_cast<long long>(drain.count()));
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

void NetRuntime::JoinAll() {
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
  if (watchdog_.joinable()) watchdog_.join();
  // Running blocking jobs finish (they watch their contexts); queued ones are dropped.
  pool_.stop();
  pool_.join();
}

}  // namespace brindlow
