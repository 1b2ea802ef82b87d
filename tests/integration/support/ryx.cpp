/*
 * Turns option structs into TOML files in a temporary directory, starts the programs on them and
 * learns what happened by matching lines of their standard output. A Server is not constructed
 * until its ready line has come; the ports in that line go into ports_, and the next Start writes
 * the bind, QUIC and KCP ports back into the configuration so that a restart keeps them. A Client
 * is constructed as soon as its process has started, so a test follows up with a wait such as
 * WaitProxyRunning.
 */
#include "support/ryx.h"

#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <stdexcept>

#include "support/certs.h"

namespace brindlow::itest {

std::string RyxsPath() { return RYXS_PATH; }
std::string RyxcPath() { return RYXC_PATH; }

std::pair<std::string, std::string> WriteLocalhostCert(const test::TempDir& dir) {
  auto pair = test::SelfSigned({"localhost"});
  return {dir.Write("server.crt", pair.cert_pem), dir.Write("server.key", pair.key_pem)};
}

namespace {

// Escapes quotes and backslashes, so a\b becomes "a\\b". Line breaks and other control characters
// pass through unchanged, so the text must not hold them.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// The ports are separate arguments because Start may replace the configured ones with those
// announced earlier. The extra lines go last, so they may open a table without drawing the keys
// above into it.
std::string ServerConfigText(const ServerOptions& o, int bind_port, int quic_port, int kcp_bind_port) {
  std::string t;
  t += "bindAddr = " + Quote(o.bind_addr) + "\n";
  t += "bindPort = " + std::to_string(bind_port) + "\n";
  if (o.quic) t += "quicBindPort = " + std::to_string(quic_port) + "\n";
  if (o.kcp) t += "kcpBindPort = " + std::to_string(kcp_bind_port) + "\n";
  // The vhost and tcpmux ports are written as 0 at every start, so after Restart a test must ask
  // Port for them again.
  if (o.vhost_http) t += "vhostHTTPPort = 0\n";
  if (o.vhost_https) t += "vhostHTTPSPort = 0\n";
  if (o.tcpmux_connect) t += "tcpmuxHTTPConnectPort = 0\n";
  if (!o.subdomain_host.empty()) t += "subDomainHost = " + Quote(o.subdomain_host) + "\n";
  if (!o.allow_ports.empty()) {
    t += "allowPorts = [";
    // Ports 6000 and 6001 give allowPorts = [ { single = 6000 }, { single = 6001 } ].
    for (std::size_t i = 0; i < o.allow_ports.size(); ++i)
      t += (i ? ", " : " ") + std::string("{ single = ") + std::to_string(o.allow_ports[i]) + " }";
    t += " ]\n";
  }
  t += "auth.token = " + Quote(o.token) + "\n";
  t += "transport.tcpMux = " + std::string(Bool(o.tcp_mux)) + "\n";
  if (o.tls_force) t += "transport.tls.force = true\n";
  if (!o.cert_file.empty()) {
    t += "transport.tls.certFile = " + Quote(o.cert_file) + "\n";
    t += "transport.tls.keyFile = " + Quote(o.key_file) + "\n";
  }
  t += o.extra;
  return t;
}

}  // namespace

Server::Server(const test::TempDir& dir, ServerOptions opts, const std::string& name)
    : dir_(dir), opts_(std::move(opts)), name_(name) {
  Start();
}

// The text is built while ports_ still describes the previous run, and that process is gone before
// the new one wants the same ports. ports_ is replaced last, so a start that throws leaves the old
// values.
void Server::Start() {
  // With bind_port 0 and an announced port of 41873, the next start writes bindPort = 41873.
  const int port = ports_.empty() ? opts_.bind_port : ports_.at("bind_port");
  config_path_ = dir_.Write(name_ + "-" + std::to_string(++generation_) + ".toml",
                            ServerConfigText(opts_, port, Port("quic_bind_port"), Port("kcp_bind_port")));
  proc_.reset();  // the previous process, if any, is killed and reaped first
  std::vector<std::string> argv = opts_.launcher;
  argv.insert(argv.end(), {RyxsPath(), "-c", config_path_});
  proc_ = std::make_unique<Process>(name_, argv);
  auto ready = proc_->WaitLine(Stream::kOut, "\"event\":\"ready\"", 20s);
  if (!ready) throw std::runtime_error(name_ + " did not become ready\n" + proc_->Tail());
  // The opening quote is part of the match, so "quic_bind_port":5000 is not mistaken for
  // bind_port.
  static const std::regex kPort("\"([a-z_]+_port)\":([0-9]+)");
  std::map<std::string, std::uint16_t> ports;
  for (std::sregex_iterator it(ready->begin(), ready->end(), kPort), end; it != end; ++it)
    ports[(*it)[1]] = static_cast<std::uint16_t>(std::stoi((*it)[2]));
  // Keeps ports_ either empty or holding bind_port, which the at() call of the next Start relies
  // on.
  if (!ports.count("bind_port")) throw std::runtime_error(name_ + ": ready line without bind_port: " + *ready);
  ports_ = std::move(ports);
}

std::uint16_t Server::Port(const std::string& key) const {
  auto it = ports_.find(key);
  return it == ports_.end() ? 0 : it->second;
}

// Each round searches from the line after the previous match: if the first is at index 5, the
// second search starts at 6. nth must be at least 1, and each round has its own 20 s. The count
// starts over after Restart, because the new process has its own lines.
std::uint16_t Server::WaitProxyStarted(const std::string& proxy, std::size_t nth) {
  const std::string name_field = "\"name\":\"" + proxy + "\"";
  std::size_t from = 0;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < nth; ++i) {
    at = proc_->WaitIndex(
        Stream::kOut,
        [&](const std::string& l) {
          return l.find("\"event\":\"proxy_started\"") != std::string::npos && l.find(name_field) != std::string::npos;
        },
        20s, from);
    if (!at) return 0;
    from = *at + 1;
  }
  // A named copy, since the match results point into the string they were found in.
  const std::string line = proc_->Lines(Stream::kOut)[*at];
  static const std::regex kRemote("\"remote_port\":([0-9]+)");
  std::smatch m;
  if (!std::regex_search(line, m, kRemote)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// proc_ and ports_ stay, so the output can still be read and Restart finds the port to bind again.
void Server::Kill() {
  proc_->Signal(SIGKILL);
  proc_->WaitExit(20s);
}

void Server::Restart() { Start(); }

std::string TcpProxy(const std::string& name, std::uint16_t local_port, int remote_port, const std::string& more) {
  std::string t = "[[proxies]]\n";
  t += "name = " + Quote(name) + "\n";
  t += "type = \"tcp\"\n";
  t += "localIP = \"127.0.0.1\"\n";
  t += "localPort = " + std::to_string(local_port) + "\n";
  t += "remotePort = " + std::to_string(remote_port) + "\n";
  t += more;
  return t;
}

// Unset values are left out so that the program's own defaults apply: a pool count of 0 is written
// but a negative one is not, while a heartbeat of 0 is not written.
std::string ClientConfigText(const ClientOptions& o) {
  std::string t;
  t += "serverAddr = " + Quote(o.server_addr) + "\n";
  t += "serverPort = " + std::to_string(o.server_port) + "\n";
  if (o.login_fail_exit) t += "loginFailExit = " + std::string(Bool(*o.login_fail_exit)) + "\n";
  t += "auth.token = " + Quote(o.token) + "\n";
  t += "log.to = " + Quote(o.log_to) + "\n";
  t += "log.level = " + Quote(o.log_level) + "\n";
  t += std::string("log.disablePrintColor = ") + (o.disable_print_color ? "true" : "false") + "\n";
  t += "transport.protocol = " + Quote(o.protocol) + "\n";
  t += "transport.tcpMux = " + std::string(Bool(o.tcp_mux)) + "\n";
  if (o.pool_count >= 0) t += "transport.poolCount = " + std::to_string(o.pool_count) + "\n";
  if (o.heartbeat_interval != 0) t += "transport.heartbeatInterval = " + std::to_string(o.heartbeat_interval) + "\n";
  if (o.heartbeat_timeout != 0) t += "transport.heartbeatTimeout = " + std::to_string(o.heartbeat_timeout) + "\n";
  t += "transport.tls.enable = " + std::string(Bool(o.tls)) + "\n";
  // The key is the inverse of the option: tls_marker true writes false here.
  if (o.tls) t += "transport.tls.disableCustomTLSFirstByte = " + std::string(Bool(!o.tls_marker)) + "\n";
  // wss is TLS whatever tls.enable says.
  if (o.tls || o.protocol == "wss") {
    t += "transport.tls.serverName = \"localhost\"\n";
    if (!o.ca_file.empty()) t += "transport.tls.trustedCaFile = " + Quote(o.ca_file) + "\n";
  }
  // Must come before the proxies: a TOML key after a [[proxies]] header belongs to that table.
  t += o.extra;
  for (const auto& p : o.proxies) t += "\n" + p;
  return t;
}

// All nodes run in one process, as run -c first -c second, and files_ keeps their order.
Client::Client(const test::TempDir& dir, const std::vector<ClientOptions>& nodes, const std::string& name,
               const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(), {RyxcPath(), "run"});
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    files_.push_back(dir.Write(name + "-" + std::to_string(i) + ".toml", ClientConfigText(nodes[i])));
    argv.push_back("-c");
    argv.push_back(files_.back());
  }
  proc_ = std::make_unique<Process>(name, argv);
}

// The brackets keep a proxy named web from matching web2. Lines count from the start of the
// process, so a wait for a second start passes nth = 2.
bool Client::WaitProxyRunning(const std::string& proxy, std::size_t nth) {
  return proc_->WaitCount(Stream::kOut, "[" + proxy + "] 隧道启动成功", nth);
}

std::vector<std::string> Client::RunIDs() const {
  static const std::string kMark = "运行编号 [";
  std::vector<std::string> ids;
  for (const auto& l : proc_->Lines(Stream::kOut)) {
    auto at = l.find(kMark);
    if (at == std::string::npos) continue;
    // Offsets are in bytes, as find and size both count them, so the multibyte mark needs no
    // special care.
    auto start = at + kMark.size();
    auto end = l.find(']', start);
    if (end != std::string::npos) ids.push_back(l.substr(start, end - start));
  }
  return ids;
}

}  // namespace brindlow::itest
