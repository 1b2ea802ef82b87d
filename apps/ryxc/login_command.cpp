#include "login_command.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/task.h"
#include "desktop/redact.h"
#include "cli/stop_signals.h"
#include "login_password.h"
#include "status_log_file.h"
#include "sub/run_desktop.h"

namespace ryxc {

using namespace brindlow::cli;

namespace {

using namespace std::chrono_literals;
using brindlow::Error;

constexpr int kUsageExit = 2;
// After a stop signal the run closes its services gracefully (500 ms each) and
// returns; past this bound the runtime ends whatever is left.
constexpr auto kStopBound = 10s;

struct LoginOptions {
  std::string endpoint;
  std::string ca_file;
  std::string account;
  bool keyring = false;
  std::string log_file;
  std::uint64_t log_file_max_bytes = StatusLogFile::kDefaultMaxBytes;
  bool status_json = false;
};

// Where the status lines go. The process logger of the tunnel client writes to
// standard output; so that the status lines stay alone there (one JSON record per
// line with --status-json), standard output is moved to a private descriptor and the
// process log is sent to standard error.
class StatusOutput {
 public:
  StatusOutput() {
    fd_ = ::dup(STDOUT_FILENO);
    if (fd_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StatusOutput() {
    if (fd_ >= 0) ::close(fd_);
  }
  StatusOutput(const StatusOutput&) = delete;
  StatusOutput& operator=(const StatusOutput&) = delete;

  bool ok() const { return fd_ >= 0; }
  // One whole line per call, from any thread.
  void Line(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mu_);
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed reader: the run goes on without an audience
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
};

// The end of the run, handed from the network thread to the main thread.
class RunEnd {
 public:
  RunEnd() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~RunEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;

  int fd() const { return fd_; }
  void Set(Error err) {
    {
      std::lock_guard lock(mu_);
      err_ = std::move(err);
      ended_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  Error error() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
  bool ended_ = false;
  Error err_;
};

// A report as the window would keep it: the message and log lines carry no password.
brindlow::sub::DesktopStatus Redacted(brindlow::sub::DesktopStatus s, const std::string& password) {
  s.Message = brindlow::desktop::redactSecrets(s.Message, password);
  s.Log = brindlow::desktop::redactSecrets(s.Log, password);
  return s;
}

int Login(const LoginOptions& opts) {
  // Before any thread exists, so that none of them takes the signals.
  StopSignals signals;
  if (signals.fd() < 0) {
    std::cerr << "ryxc login: cannot watch for stop signals: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  SignIn in = ReadSignIn(PasswordSource{opts.keyring, opts.account}, signals);
  if (in.end == SignIn::kStopped) return 0;  // nothing ran yet
  if (in.end == SignIn::kFailed) return kUsageExit;
  if (in.account.empty() || in.password.empty()) {
    std::cerr << "请输入账号和密码\n";
    return kUsageExit;
  }
  const std::string account = std::move(in.account);
  const std::string password = std::move(in.password);

  auto log_file = std::make_shared<StatusLogFile>();
  if (!opts.log_file.empty()) {
    if (Error err = log_file->Open(opts.log_file, opts.log_file_max_bytes)) {
      std::cerr << "ryxc login: " << err.text() << "\n";
      return kUsageExit;
    }
  }

  StatusOutput out;
  if (!out.ok()) {
    std::cerr << "ryxc login: cannot set up the output: " << std::strerror(errno) << "\n";
    return 1;
  }
  RunEnd end;
  if (end.fd() < 0) {
    std::cerr << "ryxc login: cannot make an event descriptor: " << std::strerror(errno) << "\n";
    return 1;
  }

  std::function<void(const brindlow::sub::DesktopStatus&)> on_status;
  if (opts.status_json) {
    on_status = [&out, log_file, password](const brindlow::sub::DesktopStatus& s) {
      // The file first: whoever sees a line on standard output finds it in the file.
      const std::string line = brindlow::json::Marshal(Redacted(s, password));
      log_file->Line(line);
      out.Line(line);
    };
  } else {
    on_status = [&out, log_file, password](const brindlow::sub::DesktopStatus& s) {
      if (s.Log.empty()) return;
      const std::string line = brindlow::desktop::redactSecrets(s.Log, password);
      log_file->Line(line);
      out.Line(line);
    };
  }

  brindlow::NetRuntime net;
  auto run_ctx = brindlow::Context::WithCancel(net.context());
  brindlow::sub::DesktopRunOptions run_opts{opts.endpoint, opts.ca_file};
  auto ex = net.executor();
  // The task is not cancelled itself: the run sees the stop through run_ctx and closes
  // its services on its own, and the task always gets to report its end.
  brindlow::Task task = brindlow::Task::Start(
      ex, brindlow::Context::Background(), "ryxc-login",
      [&net, &end, ex, run_ctx, run_opts, account, password,
       on_status](brindlow::ContextPtr) -> brindlow::Awaitable<void> {
        brindlow::Awaitable<Error> run = brindlow::sub::RunDesktop(net, run_ctx, run_opts, account, password, on_status);
        auto [ep, err] = co_await brindlow::asio::co_spawn(ex, std::move(run), brindlow::kUseTuple);
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            err = Error::New(e.what());
          } catch (...) {
            err = Error::New("unknown exception");
          }
        }
        end.Set(std::move(err));
      });

  bool stopped = false;
  while (!end.ended()) {
    auto ready = WaitReadable({signals.fd(), end.fd()}, std::nullopt);
    if (ready[0] && signals.Take() != 0) {
      stopped = true;
      break;
    }
  }
  if (stopped) {
    run_ctx->Cancel();
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    while (!end.ended()) {
      auto ready = WaitReadable({signals.fd(), end.fd()}, deadline);
      if (ready[0] && signals.Take() != 0) break;  // a second signal: stop waiting
      if (!ready[0] && !ready[1]) {
        std::cerr << "ryxc login: the run did not stop within " << kStopBound.count() << " seconds\n";
        break;
      }
    }
  }
  int exit_code = 0;
  if (!stopped) {
    if (Error err = end.error()) {
      std::cerr << brindlow::desktop::redactSecrets(err.text(), password) << "\n";
      exit_code = 1;
    }
  }
  // Ends what is left. A stop that overruns the runtime's bound leaves the process
  // there: the run's task still uses `end` and the status output above.
  net.StopOrExit(exit_code);
  return exit_code;
}

}  // namespace

void AddLoginCommand(CLI::App& app, int& exit_code) {
  auto opts = std::make_shared<LoginOptions>();
  auto* cmd = app.add_subcommand(
      "login", "Sign in to the configuration service and run the account's tunnels, as the desktop does");
  cmd->add_option("--endpoint", opts->endpoint, "configuration service address (https://…/api/v1/ryxc/config)")
      ->required();
  cmd->add_option("--ca-file", opts->ca_file, "PEM file of a CA to trust in addition to the system roots")
      ->check(CLI::ExistingFile);
  cmd->add_option("--account", opts->account,
                  "account name; the password comes from $CREDENTIALS_DIRECTORY/" + std::string(kPasswordCredential) +
                      " (a systemd credential), RYXC_PASSWORD or a prompt");
  cmd->add_flag("--keyring", opts->keyring,
                "sign in with the account and password the window remembered in the system keyring");
  cmd->add_option("--log-file", opts->log_file, "also append the status lines to this file (mode 0600)");
  cmd->add_option("--log-file-max-bytes", opts->log_file_max_bytes,
                  "rotate the log file to FILE.1 past this size (default 10 MiB)")
      ->check(CLI::PositiveNumber);
  cmd->add_flag("--status-json", opts->status_json, "print every status record as one JSON line");
  cmd->callback([opts, &exit_code] { exit_code = Login(*opts); });
}

}  // namespace ryxc
