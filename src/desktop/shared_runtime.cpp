#include "desktop/shared_runtime.h"

#include <cstdlib>

#include "base/runtime.h"

namespace brindlow::desktop {

sharedRuntime::sharedRuntime(NetRuntime& net, sub::DesktopRunOptions options)
    : net_(net), options_(std::move(options)) {}

Awaitable<Error> sharedRuntime::Run(ContextPtr ctx, std::string account, std::string password,
                                    StatusCallback onStatus) {
  co_return co_await sub::RunDesktop(net_, std::move(ctx), options_, std::move(account), std::move(password),
                                     std::move(onStatus));
}

Awaitable<Result<desktopUpdateInfo>> sharedRuntime::Probe(ContextPtr ctx) {
  co_return co_await updates_.Probe(std::move(ctx));
}

Awaitable<Error> sharedRuntime::ApplyUpdate(ContextPtr ctx, ProgressCallback progress) {
  co_return co_await updates_.ApplyUpdate(std::move(ctx), std::move(progress));
}

sub::DesktopRunOptions DesktopRunOptionsFromEnvironment() {
  auto read = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  sub::DesktopRunOptions o;
  o.endpoint = read("BRINDLOW_DESKTOP_CONFIG_ENDPOINT");
  o.extra_ca_file = read("BRINDLOW_DESKTOP_CA_FILE");
  return o;
}

}  // namespace brindlow::desktop
