// The production runtime of the desktop: a sign-in runs the signed-in tunnel runtime
// on the desktop's network runtime; update checks and installations run the signed
// update on its blocking pool.
#pragma once

#include "desktop/runtime.h"
#include "desktop/standin_runtime.h"
#include "sub/run_desktop.h"

namespace brindlow {
class NetRuntime;
}

namespace brindlow::desktop {

class sharedRuntime final : public desktopRuntime {
 public:
  // `net` runs the services and must outlive every Run. `options` says where the
  // configuration service is (empty: the built-in endpoint) and which extra CA to trust.
  sharedRuntime(NetRuntime& net, sub::DesktopRunOptions options);

  // Hands every status on unchanged; the controller redacts and maps it.
  Awaitable<Error> Run(ContextPtr ctx, std::string account, std::string password, StatusCallback onStatus) override;
  Awaitable<Result<desktopUpdateInfo>> Probe(ContextPtr ctx) override;
  Awaitable<Error> ApplyUpdate(ContextPtr ctx, ProgressCallback progress) override;

  const sub::DesktopRunOptions& options() const { return options_; }

 private:
  NetRuntime& net_;
  sub::DesktopRunOptions options_;
};

// Where the desktop finds its configuration service: BRINDLOW_DESKTOP_CONFIG_ENDPOINT
// replaces the built-in endpoint, BRINDLOW_DESKTOP_CA_FILE names a PEM file trusted in
// addition to the system roots. Unset or empty variables leave the defaults.
sub::DesktopRunOptions DesktopRunOptionsFromEnvironment();

}  // namespace brindlow::desktop
