// ryxc: the tunnel client on its own, for terminals and servers.
#include <CLI/CLI.hpp>

#include <string>

#include "login_command.h"
#include "run_command.h"
#include "verify_command.h"
#include "version/client_version.h"

int main(int argc, char** argv) {
  CLI::App app{"ryxc is the tunnel client of Brindlow"};
  app.set_version_flag("--version", std::string("ryxc ") + std::string(brindlow::ClientVersion()), "print the version and exit");
  app.require_subcommand(1);
  // Every subcommand leaves its exit code here when it has run.
  int exit_code = 0;
  ryxc::AddRunCommand(app, exit_code);
  ryxc::AddVerifyCommand(app, exit_code);
  ryxc::AddLoginCommand(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    // Usage errors are told apart from an invalid configuration (exit code 1).
    return code == 0 ? 0 : 2;
  }
  return exit_code;
}
