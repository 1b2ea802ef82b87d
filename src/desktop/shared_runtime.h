// The production runtime of the desktop: a sign-in runs the signed-in tunnel runtime
// on the desktop's network runtime; update checks and installations run the signed
// update on its blocking pool.
#pragma once

#include <functional>

#include "desktop/runtime.h"
#include "desktop/standin_runtime.h"
#include "desktop/update/run_update.h"
#include "sub/run_desktop.h"

namespace brindlow {
class NetRuntime;
}

namespace brindlow::desktop {

// Where the update looks and what it replaces. Empty functions: the program's own
// settings (desktopUpdateOptions for this version) and the running program. Tests
// that drive the real controller and page against a local release set both.
struct sharedUpdateSettings {
  std::function<Result<brindlow::update::Options>()> options;
  std::function<Result<update::InstallTarget>()> target;
};

class sharedRuntime final : public desktopRuntime {
 public:
  // `net` runs the services and must outlive every Run. `options` says where the
  // configuration service is (empty: the built-in endpoint) and which extra CA to trust.
  sharedRuntime(NetRuntime& net, sub::DesktopRunOptions options, sharedUpdateSettings update = {});

  // Hands every status on unchanged; the controller redacts and maps it.
  Awaitable<Error> Run(ContextPtr ctx, std::string account, std::string password, StatusCallback onStatus) override;
  Awaitable<Result<desktopUpdateInfo>> Probe(ContextPtr ctx) override;
  Awaitable<Error> ApplyUpdate(ContextPtr ctx, ProgressCallback progress) override;

  const sub::DesktopRunOptions& options() const { return options_; }

 private:
  Result<brindlow::update::Options> UpdateOptions() const;
  Result<update::InstallTarget> UpdateTarget() const;

  NetRuntime& net_;
  sub::DesktopRunOptions options_;
  sharedUpdateSettings update_;
};

// Where the desktop finds its configuration service: BRINDLOW_DESKTOP_CONFIG_ENDPOINT
// replaces the built-in endpoint, BRINDLOW_DESKTOP_CA_FILE names a PEM file trusted in
// addition to the system roots. Unset or empty variables leave the defaults.
sub::DesktopRunOptions DesktopRunOptionsFromEnvironment();

}  // namespace brindlow::desktop
