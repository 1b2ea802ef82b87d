// brindlow: the desktop client. With --check-update it checks for (and with
// --download fetches and verifies) a signed release instead, prints one JSON line
// and exits without opening a window.
#include <iostream>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "update/check_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (brindlow::update::IsCheckUpdateCommand(args)) {
    return brindlow::update::RunCheckUpdateCommand(args, std::cout, std::cerr);
  }
  return brindlow::desktop::RunDesktopApp(brindlow::desktop::AppOptionsFromEnvironment());
}
