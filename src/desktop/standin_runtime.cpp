/*
 * Ends each runtime operation at once with a fixed error, ignoring its arguments; no status or
 * progress callback is called, so callers learn the outcome from the returned error alone.
 */
#include "desktop/standin_runtime.h"

namespace brindlow::desktop {

Awaitable<Error> unavailableRuntime::Run(ContextPtr, std::string, std::string, StatusCallback) {
  co_return Error::New("tunnel runtime is not available in this build");
}

Awaitable<Result<desktopUpdateInfo>> unavailableRuntime::Probe(ContextPtr) {
  co_return Result<desktopUpdateInfo>(Error::New("update check is not available in this build"));
}

Awaitable<Error> unavailableRuntime::ApplyUpdate(ContextPtr, ProgressCallback) {
  co_return Error::New("update installation is not available in this build");
}

}  // namespace brindlow::desktop
