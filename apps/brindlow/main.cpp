// brindlow: the desktop client. Started as the update helper it only swaps the
// program files and restarts the program; with BRINDLOW_DESKTOP_APPLY_ZIP it installs
// that signed release package and exits; with --check-update it checks for (and
// with --download fetches and verifies) a signed release, prints one JSON line and
// exits without opening a window; --version prints the version and exits.
#include <iostream>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/autostart.h"
#include "desktop/update/apply_package.h"
#include "desktop/update/install.h"
#include "update/check_command.h"
#include "version/client_version.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (brindlow::desktop::update::maybeRunUpdateHelper(args)) return 0;
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "brindlow " << brindlow::ClientVersion() << "\n";
    return 0;
  }
  if (brindlow::update::IsCheckUpdateCommand(args)) {
    return brindlow::update::RunCheckUpdateCommand(args, std::cout, std::cerr);
  }
  if (auto applied = brindlow::desktop::update::MaybeRunApplyPackageMode()) return *applied;
  if (auto exe = brindlow::desktop::update::CurrentExecutable()) {
    brindlow::desktop::update::cleanupStaleUpdateArtifacts(*exe);
  }
  auto opts = brindlow::desktop::AppOptionsFromEnvironment();
  for (const auto& a : args) {
    if (a == brindlow::desktop::kStartHiddenFlag) opts.start_hidden = true;
  }
  return brindlow::desktop::RunDesktopApp(std::move(opts));
}
