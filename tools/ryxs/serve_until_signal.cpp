#include "ryxs/serve_until_signal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"

namespace brindlow::ryxs {

bool ServeUntilSignal(asio::io_context& io, const ContextPtr& root, const std::function<void()>& stop,
                      const std::function<Awaitable<void>()>& wait, std::chrono::seconds drain_bound) {
  bool stopping = false;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer drain(io);
  signals.async_wait([&](ErrorCode ec, int sig) {
    if (ec) return;
    stopping = true;
    log::Infof("signal %d: stopping", sig);
    stop();
    root->Cancel();
    drain.expires_after(drain_bound);
    drain.async_wait([&](ErrorCode e) {
      if (!e) {
        // Tasks are still suspended: returning would run destructors under them. The
        // stop was asked for, so leave at once with the output flushed.
        log::Warnf("stop took longer than %d s, leaving", static_cast<int>(drain_bound.count()));
        std::fflush(nullptr);
        std::_Exit(0);
      }
    });
  });
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        auto ended = wait();
        co_await std::move(ended);
        // Everything has ended: nothing left to wait for.
        drain.cancel();
        signals.cancel();
      },
      asio::detached);
  io.run();
  return stopping;
}

void PrintEventLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace brindlow::ryxs
