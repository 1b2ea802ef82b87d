// Settings of the ryxs tunnel server, read from a TOML (or JSON/YAML) file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brindlow::ryxs {

// One entry of the allowed remote ports: a single port or an inclusive range.
struct PortRange {
  int Start = 0;
  int End = 0;
  int Single = 0;
};

struct AuthServerConfig {
  // The shared token; never logged, never echoed.
  std::string Token;
  // "HeartBeats" / "NewWorkConns": pings / work connections must carry a valid key.
  std::vector<std::string> AdditionalScopes;
  // A file holding the secret that run-time capabilities are minted with. When set,
  // a login must carry a valid, unexpired capability; when empty, none is asked for.
  std::string CapabilityKeyFile;
};

struct TLSServerConfig {
  // Refuse connections that did not start with TLS.
  bool Force = false;
  // Both or neither; without them a self-signed certificate is generated.
  std::string CertFile;
  std::string KeyFile;
  // When set, clients must present a certificate signed by it.
  std::string TrustedCaFile;
};

// QUIC connections of clients (quicBindPort).
struct QUICServerConfig {
  int KeepalivePeriod = 10;         // seconds; 0: no keep-alive
  int MaxIdleTimeout = 30;          // seconds
  int MaxIncomingStreams = 100000;  // streams a client may have open at once
};

struct TransportServerConfig {
  bool TCPMux = true;
  int TCPMuxKeepaliveInterval = 30;  // seconds
  int MaxPoolCount = 5;              // pre-warmed work connections per client, at most
  int HeartbeatTimeout = 90;         // seconds without a Ping before a control is closed; <= 0: off
  TLSServerConfig TLS;
  QUICServerConfig QUIC;
};

struct LogServerConfig {
  std::string Level = "info";
};

struct ServerConfig {
  std::string BindAddr = "0.0.0.0";
  int BindPort = 7000;  // 0: any free port
  // Absent: the router is off; 0: any free port.
  std::optional<int> VhostHTTPPort;
  std::optional<int> VhostHTTPSPort;
  std::optional<int> TCPMuxHTTPConnectPort;
  // Absent: no QUIC; 0: any free UDP port.
  std::optional<int> QUICBindPort;
  // Absent: no KCP listener; 0: any free port. KCP sessions are served like TCP
  // connections (login, control, work connections; yamux on them when tcpMux).
  std::optional<int> KCPBindPort;
  std::string SubDomainHost;
  std::vector<PortRange> AllowPorts;  // empty: any port for tcp proxies
  int MaxClients = 1000;              // logged-in controls at once
  int MaxConnections = 10000;         // logical connections (streams included) at once
  int LoginTimeout = 10;              // seconds for the first message of a connection
  // Seconds a multiplexed connection may carry no logged-in client: at its start and
  // after its last client has gone, it is closed unless a login arrives in time.
  int SessionLoginTimeout = 10;
  int MaxClockSkew = 900;             // seconds between a login's timestamp and ours; <= 0: unchecked
  int UserConnTimeout = 10;           // seconds a user connection waits for a work connection
  AuthServerConfig Auth;
  TransportServerConfig Transport;
  LogServerConfig Log;

  std::chrono::seconds LoginTimeoutDuration() const { return std::chrono::seconds(LoginTimeout); }
  std::chrono::seconds SessionLoginTimeoutDuration() const { return std::chrono::seconds(SessionLoginTimeout); }
  // Whether a tcp proxy may listen on `port` (> 0).
  bool PortAllowed(int port) const;
  // Range and consistency checks; the first problem found.
  Error Validate() const;
};

// Decodes a configuration text (unknown keys are errors) and validates it.
Result<ServerConfig> ParseServerConfig(std::string_view text);
Result<ServerConfig> LoadServerConfigFile(const std::string& path);

}  // namespace brindlow::ryxs
