#include "base/runtime.h"

#include <cassert>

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
        if (exited_future_.wait_for(drain) == std::future_status::timeout) io_.stop();
      });
      return;
    }
    if (exited_future_.wait_for(drain) == std::future_status::timeout) {
      log::Warnf("network runtime: work still pending after %lld ms, stopping it",
                 static_cast<long long>(drain.count()));
      io_.stop();
    }
  }
  if (InNetworkThread()) return;
  JoinAll();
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
