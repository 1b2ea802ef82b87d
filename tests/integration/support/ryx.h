// ryxs and `ryxc run` started as real processes from generated configuration files
// in a temporary directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace brindlow::itest {

inline constexpr const char* kToken = "integration-token";

struct ServerOptions {
  int bind_port = 0;  // 0: any free port
  bool tcp_mux = true;
  bool tls_force = false;
  std::string cert_file, key_file;      // empty: ryxs makes its own certificate
  std::vector<int> allow_ports;         // empty: every port
  std::string token = kToken;
  bool vhost_http = false, vhost_https = false, tcpmux_connect = false;
  bool quic = false;  // quicBindPort (any free UDP port, kept across restarts)
  bool kcp = false;   // also serve KCP (kcpBindPort, any free port; kept on restart)
  std::string subdomain_host;
  std::string extra;  // more TOML lines
  std::string bind_addr = "127.0.0.1";
  std::vector<std::string> launcher;  // runs the program under this command (ip netns exec NS)
};

// The ryxs process and the ports it announced.
class Server {
 public:
  Server(const test::TempDir& dir, ServerOptions opts, const std::string& name = "ryxs");

  // The value of a "..._port" key of the ready line (bind_port, vhost_http_port, ...).
  std::uint16_t Port(const std::string& key) const;
  std::uint16_t bind_port() const { return Port("bind_port"); }
  std::uint16_t kcp_bind_port() const { return Port("kcp_bind_port"); }
  // The port a client of `protocol` dials.
  std::uint16_t PortFor(const std::string& protocol) const {
    if (protocol == "quic") return Port("quic_bind_port");
    return protocol == "kcp" ? kcp_bind_port() : bind_port();
  }
  // The remote port of the proxy from its proxy_started line (waiting for it); 0 when none came.
  std::uint16_t WaitProxyStarted(const std::string& proxy, std::size_t nth = 1);
  Process& process() { return *proc_; }
  // Whether the ready line came.
  bool ready() const { return !ports_.empty(); }

  // Kills the process without warning (SIGKILL) and waits for its end.
  void Kill();
  // Starts a new process with the same settings on the same bind port.
  void Restart();

  const ServerOptions& options() const { return opts_; }

 private:
  void Start();
  const test::TempDir& dir_;
  ServerOptions opts_;
  std::string name_;
  std::string config_path_;
  std::unique_ptr<Process> proc_;
  std::map<std::string, std::uint16_t> ports_;
  int generation_ = 0;
};

struct ClientOptions {
  std::uint16_t server_port = 0;
  std::string protocol = "tcp";  // tcp, websocket, wss, quic
  bool tcp_mux = true;
  bool tls = false;
  bool tls_marker = false;   // the 0x17 byte before the TLS handshake
  std::string ca_file;       // trust for the server's certificate
  std::string token = kToken;
  std::optional<bool> login_fail_exit;
  int heartbeat_interval = 0, heartbeat_timeout = 0;  // 0: defaults
  int pool_count = -1;                                 // -1: default
  std::string log_to = "console";
  std::string log_level = "info";
  bool disable_print_color = true;  // false: the client decides whether to colour
  std::string server_addr = "127.0.0.1";
  std::vector<std::string> proxies;  // [[proxies]] tables (TcpProxy builds one)
  std::string extra;                 // more top-level TOML lines, before the proxies
};

// A [[proxies]] table of type tcp; `more` holds further key lines.
std::string TcpProxy(const std::string& name, std::uint16_t local_port, int remote_port = 0,
                     const std::string& more = "");

std::string ClientConfigText(const ClientOptions& o);

// `ryxc run` with one or more configuration files.
class Client {
 public:
  // `launcher`: a command the program runs under (ip netns exec NS); none by default.
  Client(const test::TempDir& dir, const std::vector<ClientOptions>& nodes, const std::string& name = "ryxc",
         const std::vector<std::string>& launcher = {});
  Process& process() { return *proc_; }
  const std::vector<std::string>& files() const { return files_; }
  // Lines of the process log (standard output) carrying a successful login, in order.
  std::vector<std::string> RunIDs() const;
  // Waits until the process log (standard output) shows the tunnel taken by the client.
  // The server starts listening before the client has read its answer, and a user
  // connection arriving in between has its work connection closed by the client, so
  // a test that connects once (and not in a retry loop) waits for this first.
  bool WaitProxyRunning(const std::string& proxy, std::size_t nth = 1);

 private:
  std::vector<std::string> files_;
  std::unique_ptr<Process> proc_;
};

// Paths of the programs under test; the test fails when one is missing.
std::string RyxsPath();
std::string RyxcPath();

// Certificate and key for "localhost" written to the directory: {cert, key}.
std::pair<std::string, std::string> WriteLocalhostCert(const test::TempDir& dir);

}  // namespace brindlow::itest
