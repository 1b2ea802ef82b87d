// brindlow-platform: the hosted platform in a box, for the demo and the tests.
//
//   brindlow-platform serve --state DIR [--listen HOST:PORT] [--alt-listen HOST:PORT] [--nodes N]
//                           [--capability-ttl SECONDS] [--demo-account NAME [--demo-config FILE]]
//                           [--releases DIR]
//   brindlow-platform add-account --state DIR --account NAME [--node NODE --config-file FILE]
//                           [--refresh-interval SECONDS] [--announce alt|URL]
//   brindlow-platform set-tunnels --state DIR --account NAME [--node NODE] --config-file FILE
//
// Passwords come from PLATFORM_PASSWORD or a prompt without echo, never from the
// command line. `serve` prints JSON lines on stdout (the first is "ready") and
// human-readable logs on stderr; SIGINT or SIGTERM stop it cleanly (exit 0).
// See README.md.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "accounts.h"
#include "base/log.h"
#include "file_util.h"
#include "password_hash.h"
#include "platform.h"
#include "cli/password_prompt.h"
#include "ryxs/serve_until_signal.h"
#include "state_dir.h"

namespace {

using namespace brindlow;
using namespace brindlow::platform;

// Returned by every failed step of a subcommand, from a refused account name to a stop that
// overran kDrain.
constexpr int kExitFailure = 1;
// Kept for a command line that does not parse, so a calling script can tell wrong usage from a
// failed run.
constexpr int kExitUsage = 2;

void Note(const std::string& line) { std::cerr << "brindlow-platform: " << line << "\n"; }

// Hands back the exit code, so a caller reports and leaves in one statement: `return Fail(...)`.
int Fail(const std::string& what) {
  std::cerr << "brindlow-platform: " << what << "\n";
  return kExitFailure;
}

// The password of `account`: PLATFORM_PASSWORD, else asked twice on the terminal.
Result<std::string> ReadPassword(const std::string& account) {
  // An empty variable counts as unset and leads to the prompt. A set one is taken as it is, with
  // no second entry to compare.
  if (const char* env = std::getenv("PLATFORM_PASSWORD"); env != nullptr && *env != '\0') return std::string(env);
  auto first = cli::PromptPassword("Password for " + account + ": ", -1);
  if (first.outcome == cli::PromptOutcome::kNoTerminal)
    return Error::New("no password: set PLATFORM_PASSWORD or run on a terminal");
  if (first.outcome != cli::PromptOutcome::kRead) return Error::New("the password could not be read");
  auto again = cli::PromptPassword("Again: ", -1);
  if (again.outcome != cli::PromptOutcome::kRead || again.password != first.password)
    return Error::New("the two passwords differ");
  return std::move(first.password);
}

// One edit of one account, shared by add-account, set-tunnels and the demo account of `serve`.
// Empty or unset fields leave the stored value alone, so an edit changes just what was asked for.
struct AccountEdit {
  std::string state;
  std::string account;
  std::string node = "node1";
  std::string config_file;
  // False for set-tunnels: no password is asked for, and the account must already exist.
  bool set_password = true;
  std::optional<std::int64_t> refresh_interval;
  std::optional<std::string> announce;
};

// Creates or changes an account in the accounts file (read, edit, check, write).
int EditAccount(const AccountEdit& e) {
  // The name is checked before the state folder is touched or a password asked for.
  if (!ValidAccountName(e.account)) return Fail("account names are 1..64 letters, digits, '.', '_', '-', '@'");
  auto paths = PrepareState(e.state, Note);
  if (!paths) return Fail(paths.error().text());
  auto accounts = LoadAccountsFile(paths->accounts);
  if (!accounts) return Fail(accounts.error().text());
  Account* a = accounts->Find(e.account);
  const bool existed = a != nullptr;
  if (!existed) {
    // Without a password step a new account would be stored with an empty hash, so only an
    // existing account may be edited this way.
    if (!e.set_password) return Fail("no account " + e.account + " (add it with add-account)");
    accounts->list.push_back(Account{e.account, "", std::nullopt, "", {}});
    // `a` was null for a new account. It now points at the element in the list, so the edits below
    // change what is written.
    a = &accounts->list.back();
  }
  if (e.set_password) {
    auto password = ReadPassword(e.account);
    if (!password) return Fail(password.error().text());
    auto hash = HashPassword(*password);
    if (!hash) return Fail(hash.error().text());
    a->password_hash = *hash;
  }
  if (!e.config_file.empty()) {
    // At most 1 MiB of configuration text is accepted.
    auto text = ReadSmallFile(e.config_file, 1 << 20);
    if (!text) return Fail(text.error().text());
    // Dropping the old entry first keeps one text per node. With node1 and node2 stored, editing
    // node1 leaves node2 followed by the new node1.
    std::erase_if(a->nodes, [&](const NodeText& n) { return n.node == e.node; });
    // An empty file takes the node away from the account.
    if (!text->empty()) a->nodes.push_back(NodeText{e.node, *text, 0});
  }
  if (e.refresh_interval) a->refresh_interval_seconds = *e.refresh_interval;
  // "none" is stored as an empty endpoint, which clears an earlier announcement. Other words,
  // "alt" included, are stored as typed.
  if (e.announce) a->announce_endpoint = *e.announce == "none" ? "" : *e.announce;
  // Checked as the running platform will read it, so a bad edit never lands.
  auto checked = ParseAccounts(FormatAccounts(*accounts));
  if (!checked) return Fail(checked.error().text());
  // The write comes last, so a bad password, file or text above returns before the edited accounts
  // reach the disk.
  if (auto err = WriteAccountsFile(paths->accounts, *accounts)) return Fail(err.text());
  Note(std::string(existed ? "updated" : "added") + " account " + e.account + " in " + paths->accounts);
  return 0;
}

struct ServeArgs {
  std::string state;
  // Port 0 takes a free port. The endpoint in the ready line carries the real one.
  std::string listen = "127.0.0.1:0";
  std::string alt_listen;
  int nodes = 1;
  int capability_ttl = 3600;
  std::string demo_account;
  std::string demo_config;
  std::string releases;
  std::string log_level = "info";
};

// How long a stop may take before the process ends regardless.
constexpr auto kDrain = std::chrono::seconds(3);

// Turns the arguments into PlatformOptions, starts the platform and runs it until a signal. Bad
// addresses, a failed demo account and a wrong releases folder all return before any port is
// bound.
int Serve(const ServeArgs& args) {
  // A reader of stdout that went away must not end the platform: the line is lost.
  std::signal(SIGPIPE, SIG_IGN);
  log::SetSink(log::NewStderrSink());
  log::SetLevel(log::ParseLevel(args.log_level));
  PlatformOptions opts;
  auto listen = ParseListenAddress(args.listen);
  if (!listen) return Fail(listen.error().text());
  opts.listen = *listen;
  if (!args.alt_listen.empty()) {
    auto alt = ParseListenAddress(args.alt_listen);
    if (!alt) return Fail(alt.error().text());
    opts.alt_listen = *alt;
  }
  opts.nodes = args.nodes;
  opts.capability_ttl = std::chrono::seconds(args.capability_ttl);
  auto paths = PrepareState(args.state, Note);
  if (!paths) return Fail(paths.error().text());
  opts.paths = *paths;
  if (!args.demo_account.empty()) {
    AccountEdit e;
    e.state = args.state;
    e.account = args.demo_account;
    e.config_file = args.demo_config;
    // Must run before Platform::Start, which reads the accounts file once at start. An existing
    // demo account gets its password set anew on each run.
    if (const int rc = EditAccount(e); rc != 0) return rc;
    opts.demo_account = args.demo_account;
  }
  if (!args.releases.empty()) {
    std::error_code ec;
    // Resolves links and relative parts once, so later reads do not depend on the working
    // directory. A missing path sets `ec` instead of throwing.
    auto dir = std::filesystem::canonical(args.releases, ec);
    if (ec || !std::filesystem::is_directory(dir)) return Fail("--releases: " + args.releases + " is not a folder");
    opts.releases_dir = dir.string();
  }
  opts.events = ryxs::PrintEventLine;

  asio::io_context io(1);
  // One thread for password hashing and release file reads, which would otherwise stall the single
  // network thread. Jobs run one after another, so a slow hash delays the next.
  asio::thread_pool hash_pool(1);
  auto root = WithCancel(Background());
  // `started` owns the platform and is declared after `io` and `hash_pool`, so it is destroyed
  // before the executors it uses.
  auto started = Platform::Start(io.get_executor(), root, std::move(opts), hash_pool);
  if (!started) return Fail(started.error().text());
  auto& platform = *started.value();
  // Printed after a successful start, when the ports are bound and the accounts loaded, so the
  // ports in it are the real ones.
  ryxs::PrintEventLine(platform.ReadyLine());

  const bool stopped = ryxs::ServeUntilSignal(
      io, root, [&platform] { platform.Stop(); }, [&platform] { return platform.Wait(); }, kDrain);
  // Waits for a hash or file read already handed to the pool, before the platform goes away. A
  // stop that ran out of time still passes here.
  hash_pool.join();
  if (!stopped) return kExitFailure;
  log::Infof("stopped");
  return 0;
}

}  // namespace

// Each subcommand binds its options to a local struct, and its callback runs inside app.parse and
// leaves its result in `exit_code`. The structs must therefore live until parse returns.
int main(int argc, char** argv) {
  CLI::App app{"brindlow-platform: configuration service, accounts and tunnel nodes in one process"};
  // Exactly one subcommand must be given; none at all is a usage error.
  app.require_subcommand(1);
  int exit_code = 0;

  ServeArgs serve;
  auto* s = app.add_subcommand("serve", "run the configuration service and the nodes");
  s->add_option("--state", serve.state, "state folder (CA, certificates, keys, accounts.toml)")->required();
  s->add_option("--listen", serve.listen, "HOST:PORT of the configuration service (port 0: any free port)");
  s->add_option("--alt-listen", serve.alt_listen, "HOST:PORT of a second endpoint that accounts may announce");
  // A value outside the range is a parse error, so `--nodes 17` ends with kExitUsage before Serve
  // runs. Platform::Start checks the same bounds again.
  s->add_option("--nodes", serve.nodes, "number of embedded tunnel nodes (node1..nodeN)")->check(CLI::Range(1, 16));
  s->add_option("--capability-ttl", serve.capability_ttl, "lifetime of a run-time capability in seconds")
      ->check(CLI::Range(1, 7 * 86400));
  s->add_option("--demo-account", serve.demo_account,
                "create or update this account first (password from PLATFORM_PASSWORD)");
  s->add_option("--demo-config", serve.demo_config, "ryxc text (TOML) of the demo account's node1");
  s->add_option("--releases", serve.releases,
                 "folder made with brindlow-release whose files are served for the desktop's update");
  s->add_option("--log-level", serve.log_level, "trace, debug, info, warn or error");
  s->callback([&] { exit_code = Serve(serve); });

  AccountEdit add;
  // Zero stands for "not given": the optional in AccountEdit is filled just for another value, so
  // the stored interval survives a plain password change.
  std::int64_t add_refresh = 0;
  std::string add_announce;
  auto* a = app.add_subcommand("add-account", "add an account, or set the password of an existing one");
  a->add_option("--state", add.state, "state folder")->required();
  a->add_option("--account", add.account, "account name")->required();
  a->add_option("--node", add.node, "node the configuration runs on (default node1)");
  a->add_option("--config-file", add.config_file, "ryxc text (TOML) for that node");
  a->add_option("--refresh-interval", add_refresh, "poll interval the service asks for, seconds");
  a->add_option("--announce", add_announce, "announce another endpoint: alt (the second listener), a URL, or none");
  a->callback([&] {
    if (add_refresh != 0) add.refresh_interval = add_refresh;
    // An omitted option leaves the stored endpoint as it is; clearing it takes the word "none".
    if (!add_announce.empty()) add.announce = add_announce;
    exit_code = EditAccount(add);
  });

  AccountEdit tunnels;
  tunnels.set_password = false;
  auto* t = app.add_subcommand("set-tunnels", "replace the ryxc text of one node of an account");
  t->add_option("--state", tunnels.state, "state folder")->required();
  t->add_option("--account", tunnels.account, "account name")->required();
  t->add_option("--node", tunnels.node, "node (default node1)");
  // Required here, unlike in add-account, because without a file this subcommand would have
  // nothing to change.
  t->add_option("--config-file", tunnels.config_file, "ryxc text (TOML); an empty file removes the node")
      ->required();
  t->callback([&] { exit_code = EditAccount(tunnels); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error text. Asking for help arrives as an exception too,
    // with code 0, and every other parse error becomes kExitUsage.
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  return exit_code;
}
