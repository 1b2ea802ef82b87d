/*
 * Turns configuration text into a checked ServerConfig. The Record specialisations pair the keys
 * of the text with the struct members that hold their values, nested sections being records of
 * their own. Loading a file reads it whole and passes the text to the parser, which decodes it and
 * then runs Validate, so a ServerConfig returned from here has passed the range and consistency
 * checks. PortAllowed relies on the entry shapes that Validate enforces.
 */
#include "ryxs/config.h"

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "config/load.h"

namespace brindlow::json {
// Zero in a member means the key was not given, which works because Validate accepts no port 0 in
// an allowPorts entry.
template <>
struct Record<ryxs::PortRange> {
  static constexpr std::string_view name = "PortRange";
  static constexpr auto fields = std::make_tuple(field("start", &ryxs::PortRange::Start, kOmitEmpty),
                                                 field("end", &ryxs::PortRange::End, kOmitEmpty),
                                                 field("single", &ryxs::PortRange::Single, kOmitEmpty));
};
template <>
struct Record<ryxs::AuthServerConfig> {
  static constexpr std::string_view name = "AuthServerConfig";
  static constexpr auto fields =
      std::make_tuple(field("token", &ryxs::AuthServerConfig::Token, kOmitEmpty),
                      field("additionalScopes", &ryxs::AuthServerConfig::AdditionalScopes, kOmitEmpty),
                      field("capabilityKeyFile", &ryxs::AuthServerConfig::CapabilityKeyFile, kOmitEmpty));
};
template <>
struct Record<ryxs::TLSServerConfig> {
  static constexpr std::string_view name = "TLSServerConfig";
  static constexpr auto fields = std::make_tuple(field("force", &ryxs::TLSServerConfig::Force, kOmitEmpty),
                                                 field("certFile", &ryxs::TLSServerConfig::CertFile, kOmitEmpty),
                                                 field("keyFile", &ryxs::TLSServerConfig::KeyFile, kOmitEmpty),
                                                 field("trustedCaFile", &ryxs::TLSServerConfig::TrustedCaFile,
                                                       kOmitEmpty));
};
template <>
struct Record<ryxs::QUICServerConfig> {
  static constexpr std::string_view name = "QUICServerConfig";
  static constexpr auto fields =
      std::make_tuple(field("keepalivePeriod", &ryxs::QUICServerConfig::KeepalivePeriod),
                      field("maxIdleTimeout", &ryxs::QUICServerConfig::MaxIdleTimeout),
                      field("maxIncomingStreams", &ryxs::QUICServerConfig::MaxIncomingStreams));
};
template <>
struct Record<ryxs::TransportServerConfig> {
  static constexpr std::string_view name = "TransportServerConfig";
  static constexpr auto fields = std::make_tuple(
      field("tcpMux", &ryxs::TransportServerConfig::TCPMux),
      field("tcpMuxKeepaliveInterval", &ryxs::TransportServerConfig::TCPMuxKeepaliveInterval),
      field("maxPoolCount", &ryxs::TransportServerConfig::MaxPoolCount),
      field("heartbeatTimeout", &ryxs::TransportServerConfig::HeartbeatTimeout),
      field("tls", &ryxs::TransportServerConfig::TLS), field("quic", &ryxs::TransportServerConfig::QUIC));
};
template <>
struct Record<ryxs::LogServerConfig> {
  static constexpr std::string_view name = "LogServerConfig";
  static constexpr auto fields = std::make_tuple(field("level", &ryxs::LogServerConfig::Level));
};
// The optional members can tell an absent key from a 0; BindPort is a plain int and has 7000 as
// its default instead. Validate repeats these key spellings by hand in its messages, so a renamed
// key has to change in both places.
template <>
struct Record<ryxs::ServerConfig> {
  static constexpr std::string_view name = "ServerConfig";
  static constexpr auto fields = std::make_tuple(
      field("bindAddr", &ryxs::ServerConfig::BindAddr), field("bindPort", &ryxs::ServerConfig::BindPort),
      field("vhostHTTPPort", &ryxs::ServerConfig::VhostHTTPPort, kOmitEmpty),
      field("vhostHTTPSPort", &ryxs::ServerConfig::VhostHTTPSPort, kOmitEmpty),
      field("tcpmuxHTTPConnectPort", &ryxs::ServerConfig::TCPMuxHTTPConnectPort, kOmitEmpty),
      field("quicBindPort", &ryxs::ServerConfig::QUICBindPort, kOmitEmpty),
      field("kcpBindPort", &ryxs::ServerConfig::KCPBindPort, kOmitEmpty),
      field("subDomainHost", &ryxs::ServerConfig::SubDomainHost, kOmitEmpty),
      field("allowPorts", &ryxs::ServerConfig::AllowPorts, kOmitEmpty),
      field("maxClients", &ryxs::ServerConfig::MaxClients),
      field("maxConnections", &ryxs::ServerConfig::MaxConnections),
      field("loginTimeout", &ryxs::ServerConfig::LoginTimeout),
      field("sessionLoginTimeout", &ryxs::ServerConfig::SessionLoginTimeout),
      field("maxClockSkew", &ryxs::ServerConfig::MaxClockSkew),
      field("userConnTimeout", &ryxs::ServerConfig::UserConnTimeout), field("auth", &ryxs::ServerConfig::Auth),
      field("transport", &ryxs::ServerConfig::Transport), field("log", &ryxs::ServerConfig::Log));
};
}  // namespace brindlow::json

namespace brindlow::ryxs {

namespace {
// 0 passes because it asks for any free port.
bool ValidPort(int p) { return p >= 0 && p <= 65535; }
}  // namespace

// An empty list allows any port, so adding the first entry also shuts out the ports it does not
// name. Entries may overlap; the first match settles the answer.
bool ServerConfig::PortAllowed(int port) const {
  if (AllowPorts.empty()) return true;
  for (const auto& r : AllowPorts) {
    if (r.Single != 0 && r.Single == port) return true;
    // Both ends count: an entry from 6000 to 6010 allows 6010 but not 6011. Testing Single first
    // keeps a single-port entry, whose Start and End are 0, from being read as a range.
    if (r.Single == 0 && port >= r.Start && port <= r.End) return true;
  }
  return false;
}

// Stops at the first problem, so a text with two mistakes reports them one at a time. No file is
// opened here: certificate and key paths are looked at only as strings. heartbeatTimeout and
// maxClockSkew go unchecked because zero or less turns them off.
Error ServerConfig::Validate() const {
  if (!ValidPort(BindPort)) return Error::New("bindPort must be between 0 and 65535");
  // Each optional port travels with its key so that one loop can name the wrong one; an absent
  // port is skipped.
  for (const auto& [name, p] : {std::pair{"vhostHTTPPort", VhostHTTPPort}, std::pair{"vhostHTTPSPort", VhostHTTPSPort},
                                std::pair{"tcpmuxHTTPConnectPort", TCPMuxHTTPConnectPort},
                                std::pair{"quicBindPort", QUICBindPort},
                                std::pair{"kcpBindPort", KCPBindPort}}) {
    if (p && !ValidPort(*p)) return Error::New(std::string(name) + " must be between 0 and 65535");
  }
  for (const auto& r : AllowPorts) {
    const bool single = r.Single != 0;
    const bool range = r.Start != 0 || r.End != 0;
    // Equal flags mean neither form or both: an entry of all zeros is refused here, and so is
    // single 22 together with start 6000.
    if (single == range) return Error::New("allowPorts: each entry needs either single or start and end");
    if (single && (r.Single < 1 || r.Single > 65535)) return Error::New("allowPorts: port out of range");
    // Half a range fails here too: start 6000 without an end leaves End at 0, below Start, and an
    // end without a start leaves Start below 1.
    if (range && (r.Start < 1 || r.End > 65535 || r.Start > r.End)) return Error::New("allowPorts: bad range");
  }
  if (MaxClients < 1) return Error::New("maxClients must be at least 1");
  if (MaxConnections < 1) return Error::New("maxConnections must be at least 1");
  if (LoginTimeout < 1) return Error::New("loginTimeout must be at least 1 second");
  if (SessionLoginTimeout < 1) return Error::New("sessionLoginTimeout must be at least 1 second");
  if (UserConnTimeout < 1) return Error::New("userConnTimeout must be at least 1 second");
  // The upper bound matters to Control::Run, which puts up to this many requests into its send
  // queue at once without waiting; raising it needs a queue that still holds more. With 0, no
  // connections are requested at login.
  if (Transport.MaxPoolCount < 0 || Transport.MaxPoolCount > 100) {
    return Error::New("transport.maxPoolCount must be between 0 and 100");
  }
  if (Transport.TCPMuxKeepaliveInterval < 1) return Error::New("transport.tcpMuxKeepaliveInterval must be positive");
  // Only the keep-alive period may be 0, which turns keep-alives off.
  if (Transport.QUIC.KeepalivePeriod < 0 || Transport.QUIC.MaxIdleTimeout < 1 || Transport.QUIC.MaxIncomingStreams < 1) {
    return Error::New("transport.quic: keepalivePeriod must not be negative, maxIdleTimeout and maxIncomingStreams "
                      "must be positive");
  }
  // The two results differ just when one file is named without the other.
  if (Transport.TLS.CertFile.empty() != Transport.TLS.KeyFile.empty()) {
    return Error::New("transport.tls: certFile and keyFile go together");
  }
  for (const auto& s : Auth.AdditionalScopes) {
    if (s != "HeartBeats" && s != "NewWorkConns") return Error::New("auth.additionalScopes: unknown scope " + s);
  }
  // A work connection names its session by run ID only; the yamux connection it
  // rides is what ties it to the user a capability proved.
  if (!Auth.CapabilityKeyFile.empty() && !Transport.TCPMux) {
    return Error::New("auth.capabilityKeyFile needs transport.tcpMux: without it a work connection cannot be tied "
                      "to its login's user");
  }
  return {};
}

Result<ServerConfig> ParseServerConfig(std::string_view text) {
  ServerConfig cfg;
  if (auto err = config::LoadConfigure(text, cfg, /*strict=*/true)) return err;
  // Runs after the whole text is decoded, since some checks weigh one setting against another,
  // such as the capability key file against tcpMux.
  if (auto err = cfg.Validate()) return err;
  return cfg;
}

Result<ServerConfig> LoadServerConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot read configuration file " + path);
  std::string text;
  char buf[8192];
  // A short final read fails but still leaves bytes to append. An empty file gives an empty text,
  // which goes on to the parser like any other.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Tested as the blocks come in, so reading stops at most 8192 bytes past the limit.
    if (text.size() > config::kMaxConfigTextSize) return Error::New("configuration file " + path + " is too large");
  }
  auto cfg = ParseServerConfig(text);
  // The parser sees only text, so the path is added to its error here.
  if (!cfg) return Error::Wrap(path, cfg.error());
  return cfg;
}

}  // namespace brindlow::ryxs
