#include "run_command.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "client/service.h"
#include "client/startup.h"
#include "config_file.h"
#include "cli/stop_signals.h"

namespace ryxc {

using namespace brindlow::cli;

namespace {

using namespace std::chrono_literals;
using brindlow::Error;

// A stop asked by a signal closes every proxy and waits this long before the control
// connection goes, as a desktop run does when the user stops it.
constexpr auto kGracefulClose = 500ms;
// How long the services get to wind down after the stop before the runtime ends
// whatever is left.
constexpr auto kStopBound = 5s;

struct RunOptions {
  std::vector<std::string> files;
};

// What the service tasks on the network thread tell the main thread.
class Outcomes {
 public:
  explicit Outcomes(std::size_t services) : ended_(services, false), errors_(services) {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Outcomes() {
    if (fd_ >= 0) ::close(fd_);
  }
  Outcomes(const Outcomes&) = delete;
  Outcomes& operator=(const Outcomes&) = delete;

  int fd() const { return fd_; }
  void Ended(std::size_t index, Error err) {
    {
      std::lock_guard lock(mu_);
      ended_[index] = true;
      errors_[index] = std::move(err);
    }
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t n = 0;
    (void)!::read(fd_, &n, sizeof n);
  }
  bool AllEnded() {
    std::lock_guard lock(mu_);
    for (bool e : ended_) {
      if (!e) return false;
    }
    return true;
  }
  // The first error a service returned, in file order.
  Error FirstError() {
    std::lock_guard lock(mu_);
    for (const auto& e : errors_) {
      if (e) return e;
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::vector<bool> ended_;
  std::vector<Error> errors_;
};

int RunNodes(const RunOptions& opts) {
  // Before any thread exists, so that none of them takes the signals.
  StopSignals signals;
  if (signals.fd() < 0) {
    std::cerr << "ryxc: cannot watch for stop signals: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  auto nodes = LoadNodeFiles(opts.files);
  if (!nodes) return 1;

  // One process logger: like a desktop run, it follows the first node's log settings.
  const auto& log_cfg = nodes->front().cfg.Log;
  for (std::size_t i = 1; i < nodes->size(); ++i) {
    const auto& other = (*nodes)[i].cfg.Log;
    if (other.To != log_cfg.To || other.Level != log_cfg.Level || other.MaxDays != log_cfg.MaxDays ||
        other.DisablePrintColor != log_cfg.DisablePrintColor) {
      std::cerr << "ryxc: the log settings of " << opts.files[i] << " are not used: the process log follows "
                << opts.files[0] << "\n";
    }
  }
  // Colour codes belong on a terminal; in a pipe or a captured journal they are noise.
  const bool plain = log_cfg.DisablePrintColor || !brindlow::log::ConsoleColourWanted(STDOUT_FILENO);
  brindlow::log::InitLogger(log_cfg.To, log_cfg.Level, static_cast<int>(log_cfg.MaxDays), plain);

  brindlow::client::StartUp();
  brindlow::NetRuntime runtime;
  std::vector<std::shared_ptr<brindlow::client::Service>> services;
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    auto& node = (*nodes)[i];
    brindlow::client::ServiceOptions so;
    so.Common = std::make_shared<brindlow::config::v1::ClientCommonConfig>(node.cfg);
    so.ProxyCfgs.assign(node.proxyCfgs.begin(), node.proxyCfgs.end());
    so.VisitorCfgs.assign(node.visitorCfgs.begin(), node.visitorCfgs.end());
    so.Ex = runtime.executor();
    so.Runtime = &runtime;
    auto svc = brindlow::client::Service::NewService(std::move(so));
    if (!svc.ok()) {
      std::cerr << "ryxc: " << opts.files[i] << ": " << svc.error().text() << "\n";
      return 1;
    }
    if (auto web = svc.value()->webServer()) {
      std::cout << "ryxc: admin server of " << opts.files[i] << " at " << (web->TLS() ? "https" : "http") << "://"
                << web->Address() << "/" << std::endl;
    }
    services.push_back(std::move(svc).value());
  }

  Outcomes outcomes(services.size());
  std::vector<brindlow::Task> tasks;
  for (std::size_t i = 0; i < services.size(); ++i) {
    brindlow::log::Infof("start service for configuration file [%s]", opts.files[i]);
    tasks.push_back(brindlow::Task::Start(
        runtime.executor(), runtime.context(), "service " + opts.files[i],
        [svc = services[i], &outcomes, i](brindlow::ContextPtr ctx) -> brindlow::Awaitable<void> {
          auto run = svc->Run(ctx);
          Error err = co_await std::move(run);
          outcomes.Ended(i, std::move(err));
        }));
  }

  // Until a signal, or a service that ends on its own: only a service giving up its
  // first login does (loginFailExit), and that ends the whole run.
  bool stopping = false;
  while (!stopping) {
    auto ready = WaitReadable({signals.fd(), outcomes.fd()}, std::nullopt);
    if (ready[0] && signals.Take() != 0) {
      brindlow::log::Infof("stop signal received, closing every service");
      stopping = true;
    }
    if (ready[1]) {
      outcomes.Drain();
      if (outcomes.FirstError() || outcomes.AllEnded()) stopping = true;
    }
  }
  // Errors a service returns from here on come from the stop itself.
  const Error fatal = outcomes.FirstError();

  for (auto& svc : services) svc->GracefulClose(kGracefulClose);
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  while (!outcomes.AllEnded()) {
    auto ready = WaitReadable({signals.fd(), outcomes.fd()}, deadline);
    if (ready[1]) outcomes.Drain();
    if (ready[0] && signals.Take() != 0) break;  // a second signal: stop waiting
    if (!ready[0] && !ready[1]) {
      brindlow::log::Warnf("services did not stop within %d seconds", static_cast<int>(kStopBound.count()));
      break;
    }
  }
  if (fatal) {
    brindlow::log::Errorf("%v", fatal);
    std::cerr << fatal.text() << "\n";
  }
  const int exit_code = fatal ? 1 : 0;
  // Ends what is left. A stop that overruns the runtime's bound leaves the process
  // there: the tasks still suspended use the services and `outcomes` above.
  runtime.StopOrExit(exit_code);
  return exit_code;
}

}  // namespace

void AddRunCommand(CLI::App& app, int& exit_code) {
  auto opts = std::make_shared<RunOptions>();
  auto* cmd = app.add_subcommand("run", "Run the tunnels of configuration files, one server node per file");
  cmd->add_option("-c,--config", opts->files, "configuration file (TOML, JSON or YAML); repeat for more nodes")
      ->required()
      ->allow_extra_args(false);
  cmd->callback([opts, &exit_code] { exit_code = RunNodes(*opts); });
}

}  // namespace ryxc
