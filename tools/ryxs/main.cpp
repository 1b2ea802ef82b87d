// ryxs: the Brindlow tunnel server, for tests, benchmarks and the demo.
//
//   ryxs -c ryxs.toml [--bind-addr A] [--bind-port N] [--log-level L]
//
// Prints one JSON line on stdout when ready and one per proxy started or closed;
// logs go to stderr. SIGTERM or SIGINT stops it cleanly (exit status 0).
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "ryxs/serve_until_signal.h"
#include "ryxs/server.h"
#include "version/client_version.h"

namespace {

using namespace brindlow;

// How long a stop may take before the process ends regardless.
constexpr auto kDrain = std::chrono::seconds(3);

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ryxs is the tunnel server of Brindlow"};
  app.set_version_flag("--version", std::string("ryxs ") + std::string(brindlow::ClientVersion()), "print the version and exit");
  std::string config_file;
  std::optional<std::string> bind_addr, log_level;
  std::optional<int> bind_port;
  app.add_option("-c,--config", config_file, "configuration file (TOML)");
  app.add_option("--bind-addr", bind_addr, "address to listen on");
  app.add_option("-p,--bind-port", bind_port, "port to listen on (0: any free port)");
  app.add_option("--log-level", log_level, "trace, debug, info, warn or error");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  log::SetSink(log::NewStderrSink());
  ryxs::ServerConfig cfg;
  if (!config_file.empty()) {
    auto loaded = ryxs::LoadServerConfigFile(config_file);
    if (!loaded) {
      std::cerr << "ryxs: " << loaded.error().text() << "\n";
      return 1;
    }
    cfg = std::move(loaded).value();
  }
  if (bind_addr) cfg.BindAddr = *bind_addr;
  if (bind_port) cfg.BindPort = *bind_port;
  if (log_level) cfg.Log.Level = *log_level;
  log::SetLevel(log::ParseLevel(cfg.Log.Level));
  if (cfg.Auth.Token.empty()) log::Warnf("auth.token is empty: any client that knows the protocol may log in");

  asio::io_context io(1);
  auto root = WithCancel(Background());
  ryxs::ServerOptions opts;
  opts.cfg = cfg;
  opts.events = ryxs::PrintEventLine;
  auto server = ryxs::Server::Listen(io.get_executor(), root, std::move(opts));
  if (!server) {
    std::cerr << "ryxs: " << server.error().text() << "\n";
    return 1;
  }
  auto& srv = *server.value();

  const bool stopped = ryxs::ServeUntilSignal(
      io, root, [&srv] { srv.Stop(); },
      [&srv]() -> Awaitable<void> {
        srv.Start();
        co_await srv.Wait();
      },
      kDrain);
  if (!stopped) return 1;
  log::Infof("stopped");
  return 0;
}
