// brindlow-platform (the configuration service with its embedded tunnel nodes) run as
// a real process on a state folder inside a test's temporary directory. Accounts are
// written with the program's own commands, so the running platform sees an edit of
// its accounts file as a person's edit would be seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace brindlow::itest {

// The text of one [[proxies]] table of a node.
std::string TcpTunnel(const std::string& name, std::uint16_t local_port);
std::string HttpTunnel(const std::string& name, std::uint16_t local_port, const std::string& domain);

// Sets an environment variable for as long as it lives (programs started meanwhile
// inherit it), then removes it again.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};

class Platform {
 public:
  explicit Platform(const test::TempDir& dir, const std::string& name = "brindlow-platform");

  // Adds the account with its password and node1's tunnels (the proxies tables joined),
  // asking clients to poll every `refresh_seconds`. Before or after Start.
  void AddAccount(const std::string& account, const std::string& password, const std::vector<std::string>& tunnels,
                  int refresh_seconds = 5);
  // Replaces node1's tunnels of the account; a running platform picks the change up.
  void SetTunnels(const std::string& account, const std::vector<std::string>& tunnels);

  // Starts `serve` and waits for its ready line.
  void Start();
  bool ready() const { return !endpoint_.empty(); }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& ca_file() const { return ca_file_; }
  // node1's tunnel port and the port of its HTTP tunnels.
  std::uint16_t node_port() const { return node_port_; }
  std::uint16_t vhost_http_port() const { return vhost_http_port_; }

  // The public port of the tunnel (full name, "account.tunnel") from its nth
  // proxy_started line, waiting for it; 0 when none came.
  std::uint16_t WaitProxyStarted(const std::string& full_name, std::chrono::milliseconds limit = 30s,
                                 std::size_t nth = 1);
  Process& process() { return *proc_; }

 private:
  // Runs a one-shot command of the program; throws with its output when it fails.
  void RunCommand(const std::vector<std::string>& args, const std::string& tag);
  std::string WriteTunnels(const std::string& account, const std::vector<std::string>& tunnels);

  const test::TempDir& dir_;
  std::string name_;
  std::string state_;
  int edits_ = 0;
  std::unique_ptr<Process> proc_;
  std::string endpoint_, ca_file_;
  std::uint16_t node_port_ = 0, vhost_http_port_ = 0;
};

}  // namespace brindlow::itest
