// The signed-in tunnel runtime: fetches the account's configuration from the
// configuration service, runs one tunnel-client service per node, keeps polling and
// applies every change while the tunnels run, and reports to the desktop.
#pragma once

#include <functional>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "sub/desktop_status.h"

namespace brindlow {
class NetRuntime;
}

namespace brindlow::sub {

// Where the configuration service is. An empty endpoint means the built-in one; the
// CA file (PEM) is trusted in addition to the system roots, never instead of them.
struct DesktopRunOptions {
  std::string endpoint;
  std::string extra_ca_file;
};

// Runs until ctx ends (no error) or the run fails; the error then carries the text
// shown to the user. Reports arrive through onStatus from the runtime's tasks. Runs
// its services on `runtime`; awaited from any executor.
Awaitable<Error> RunDesktop(NetRuntime& runtime, ContextPtr ctx, DesktopRunOptions options, std::string account,
                            std::string password, DesktopStatusCallback onStatus);

}  // namespace brindlow::sub
