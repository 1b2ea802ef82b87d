// The desktop program: start-up, window, tray, bindings, event loop and shutdown.
#pragma once

#include <functional>
#include <memory>

#include "desktop/runtime.h"
#include "desktop/platform/platform.h"
#include "sub/run_desktop.h"

namespace brindlow::desktop {

struct AppOptions {
  // The runtime a sign-in runs; when absent, the signed-in tunnel runtime on the
  // program's network runtime, reaching the configuration service named by `connection`.
  std::shared_ptr<desktopRuntime> runtime;
  sub::DesktopRunOptions connection;
  std::shared_ptr<credentialStore> store;   // the system store when absent
  bool smoke = false;                        // BRINDLOW_DESKTOP_SMOKE=1
  bool start_hidden = false;                 // --hidden: only the tray at start (start at login)
  // Called on the window's thread just before the event loop starts, with the window
  // and the quit callback; lets checks drive the running program.
  std::function<void(platform::WebWindow&, std::function<void()> quit)> onStarted;
};

// Reads the options of a normal start from the environment.
AppOptions AppOptionsFromEnvironment();

// Runs the program; gives the process exit status. Fatal failures end the process.
int RunDesktopApp(AppOptions opts);

// "2006/01/02 15:04:05 text" on standard error.
void DesktopLog(std::string_view text);
[[noreturn]] void DesktopFatal(std::string_view text);

}  // namespace brindlow::desktop
