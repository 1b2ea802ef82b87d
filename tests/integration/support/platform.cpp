/*
 * Drives the platform program through its command line and reads what it reports as JSON lines on
 * standard output. Account changes run as one-shot commands on the same state folder that the
 * long-running serve process uses. Start() takes the endpoint, CA file and ports from the ready
 * line, and WaitProxyStarted() finds a tunnel's public port in later lines, so it needs Start() to
 * have been called.
 */
#include "support/platform.h"

#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace brindlow::itest {

namespace {

// The value of "key":"text" or "key":number in a JSON line of the platform; its
// keys are unique per line apart from those inside "nodes", of which the first wins.
std::string JsonValue(const std::string& line, const std::string& key) {
  std::smatch m;
  const std::regex text("\"" + key + "\":\"([^\"]*)\"");
  // The quoted form is tried first, then the number; a key found in neither form gives "", which
  // the callers turn into port 0.
  if (std::regex_search(line, m, text)) return m[1];
  const std::regex number("\"" + key + "\":([0-9]+)");
  if (std::regex_search(line, m, number)) return m[1];
  return "";
}

}  // namespace

// A remotePort of 0 leaves the public port open; WaitProxyStarted reads the one in use from the
// platform's output.
std::string TcpTunnel(const std::string& name, std::uint16_t local_port) {
  return "[[proxies]]\nname = \"" + name + "\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
         std::to_string(local_port) + "\nremotePort = 0\n";
}

std::string HttpTunnel(const std::string& name, std::uint16_t local_port, const std::string& domain) {
  return "[[proxies]]\nname = \"" + name + "\"\ntype = \"http\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
         std::to_string(local_port) + "\ncustomDomains = [\"" + domain + "\"]\n";
}

// Works on the environment of the whole test process and overwrites an existing value, which the
// destructor does not bring back.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() { ::unsetenv(name_.c_str()); }

// Keeps a reference to dir, which must outlive this object. Nothing runs yet.
Platform::Platform(const test::TempDir& dir, const std::string& name)
    : dir_(dir), name_(name), state_(dir.Path(name + "-state")) {}

void Platform::RunCommand(const std::vector<std::string>& args, const std::string& tag) {
  std::vector<std::string> argv{BRINDLOW_PLATFORM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(name_ + " " + tag, argv);
  auto status = p.WaitExit(30s);
  // The status is empty after a timeout, and a program ended by a signal has no exit code; both
  // count as failure, like a code other than 0.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    throw std::runtime_error(name_ + " " + tag + " failed:\n" + p.Tail());
}

std::string Platform::WriteTunnels(const std::string& account, const std::vector<std::string>& tunnels) {
  // The user key has to precede the tables: in TOML a key after a [[proxies]] header belongs to
  // that table.
  std::string text = "user = \"" + account + "\"\n";
  for (const auto& t : tunnels) text += "\n" + t;
  // The counter gives every edit a file of its own, such as NAME-alice-1.toml and then
  // NAME-alice-2.toml.
  return dir_.Write(name_ + "-" + account + "-" + std::to_string(++edits_) + ".toml", text);
}

void Platform::AddAccount(const std::string& account, const std::string& password,
                          const std::vector<std::string>& tunnels, int refresh_seconds) {
  const std::string file = WriteTunnels(account, tunnels);
  // Must be set before RunCommand, because the child receives its environment when it starts.
  ScopedEnv pw("PLATFORM_PASSWORD", password);
  RunCommand({"add-account", "--state", state_, "--account", account, "--config-file", file,
              "--refresh-interval", std::to_string(refresh_seconds)},
             "add-account");
}

void Platform::SetTunnels(const std::string& account, const std::vector<std::string>& tunnels) {
  RunCommand({"set-tunnels", "--state", state_, "--account", account, "--config-file", WriteTunnels(account, tunnels)},
             "set-tunnels");
}

void Platform::Start() {
  proc_ = std::make_unique<Process>(
      name_, std::vector<std::string>{BRINDLOW_PLATFORM_PATH, "serve", "--state", state_, "--log-level", "info"});
  auto ready = proc_->WaitLine(Stream::kOut, "\"event\":\"ready\"", 30s);
  // Does not throw: endpoint_ stays empty and ready() remains false, which the caller has to
  // check.
  if (!ready) return;
  endpoint_ = JsonValue(*ready, "endpoint");
  ca_file_ = JsonValue(*ready, "ca_file");
  auto port = [&](const char* key) {
    const std::string v = JsonValue(*ready, key);
    return v.empty() ? std::uint16_t{0} : static_cast<std::uint16_t>(std::stoi(v));
  };
  node_port_ = port("bind_port");
  vhost_http_port_ = port("vhost_http_port");
}

// The limit applies to each of the nth lines separately, so with nth = 2 and 30 seconds the call
// may take up to a minute.
std::uint16_t Platform::WaitProxyStarted(const std::string& full_name, std::chrono::milliseconds limit,
                                         std::size_t nth) {
  std::size_t from = 0;
  std::string line;
  for (std::size_t i = 0; i < nth; ++i) {
    auto index = proc_->WaitIndex(
        Stream::kOut,
        [&](const std::string& l) {
          // The closing quote is part of the search text, so "alice.web" does not match a tunnel
          // named "alice.web2".
          return l.find("\"event\":\"proxy_started\"") != std::string::npos &&
                 l.find("\"name\":\"" + full_name + "\"") != std::string::npos;
        },
        limit, from);
    if (!index) return 0;
    line = proc_->Lines(Stream::kOut)[*index];
    from = *index + 1;
  }
  const std::string port = JsonValue(line, "remote_port");
  return port.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(port));
}

}  // namespace brindlow::itest
