// The runtime of a build without the tunnel runtime: every operation fails with a
// clear text, so the window can be used and a sign-in ends in a readable error.
#pragma once

#include "desktop/runtime.h"

namespace brindlow::desktop {

class unavailableRuntime final : public desktopRuntime {
 public:
  Awaitable<Error> Run(ContextPtr ctx, std::string account, std::string password, StatusCallback onStatus) override;
  Awaitable<Result<desktopUpdateInfo>> Probe(ContextPtr ctx) override;
  Awaitable<Error> ApplyUpdate(ContextPtr ctx, ProgressCallback progress) override;
};

}  // namespace brindlow::desktop
