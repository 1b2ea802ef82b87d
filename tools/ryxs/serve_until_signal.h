// The main loop of a server tool: runs the io_context until the server has ended,
// stopping it on SIGINT or SIGTERM; when the stop takes longer than the drain bound
// the process exits (status 0) there and then.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/asio.h"
#include "base/context.h"

namespace brindlow::ryxs {

// `stop` asks the server to stop; `wait` completes once it has ended. Returns true
// when a signal ended the run, false when the server ended on its own (a failure).
bool ServeUntilSignal(asio::io_context& io, const ContextPtr& root, const std::function<void()>& stop,
                      const std::function<Awaitable<void>()>& wait,
                      std::chrono::seconds drain_bound = std::chrono::seconds(3));

// Writes one event line to standard output and flushes it, so a reader of the pipe
// sees each line as it happens. (Their logs go to standard error: log::NewStderrSink.)
void PrintEventLine(const std::string& line);

}  // namespace brindlow::ryxs
