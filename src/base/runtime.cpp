#include "base/runtime.h"

#include "base/log.h"

namespace brindlow {

NetRuntime::NetRuntime(std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads) {
  thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        // A handler outside any task threw: report it and keep the runtime alive.
        log::Errorf("network runtime: unhandled exception: %s", e.what());
      }
    }
  });
}

NetRuntime::~NetRuntime() { Stop(); }

void NetRuntime::Stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  pool_.stop();
  pool_.join();
}

}  // namespace brindlow
