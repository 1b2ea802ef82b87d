// Client-wide settings of the tunnel client, with their defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/v1/field_flags.h"
#include "config/v1/value_source.h"

namespace brindlow::config::v1 {

using StringMap = std::map<std::string, std::string>;

// A record counts as empty when every field is, so that keys noted "omitted when
// empty" leave out sections that hold nothing.
template <class T>
  requires json::IsRecord<T>
bool IsEmptyJSON(const T& v) {
  bool empty = true;
  json::ForEachField(v, [&](std::string_view, unsigned, const auto& m) {
    if (!json::IsEmpty(m)) empty = false;
  });
  return empty;
}

inline constexpr std::string_view kAuthMethodToken = "token";
inline constexpr std::string_view kAuthMethodOIDC = "oidc";
inline constexpr std::string_view kAuthScopeHeartBeats = "HeartBeats";
inline constexpr std::string_view kAuthScopeNewWorkConns = "NewWorkConns";

// Host of the STUN server used when the text names none.
inline constexpr std::string_view kDefaultNatHoleSTUNServer = "stun.cloudflare.com:3478";

struct APIMetadata {
  std::string Version;
};

struct AuthOIDCClientConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string Audience;
  std::string Scope;
  std::string TokenEndpointURL;
  StringMap AdditionalEndpointParams;
  std::string TrustedCaFile;
  bool InsecureSkipVerify = false;
  std::string ProxyURL;
};

struct AuthClientConfig {
  std::string Method;
  std::vector<std::string> AdditionalScopes;
  std::string Token;
  std::optional<ValueSource> TokenSource;
  AuthOIDCClientConfig OIDC;

  Error Complete();
};

struct LogConfig {
  std::string To;
  std::string Level;
  std::int64_t MaxDays = 0;
  bool DisablePrintColor = false;

  void Complete();
};

struct TLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string TrustedCaFile;
  std::string ServerName;
};

struct WebServerConfig {
  std::string Addr;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string AssetsDir;
  bool PprofEnable = false;
  std::optional<TLSConfig> TLS;

  void Complete();
};

struct QUICOptions {
  int KeepalivePeriod = 0;
  int MaxIdleTimeout = 0;
  int MaxIncomingStreams = 0;

  void Complete();
};

struct TLSClientConfig : TLSConfig {
  std::optional<bool> Enable;
  std::optional<bool> DisableCustomTLSFirstByte;

  void Complete();
};

struct ClientTransportConfig {
  std::string Protocol;
  std::int64_t DialServerTimeout = 0;
  std::int64_t DialServerKeepAlive = 0;
  std::string ConnectServerLocalIP;
  std::string ProxyURL;
  int PoolCount = 0;
  std::optional<bool> TCPMux;
  std::int64_t TCPMuxKeepaliveInterval = 0;
  QUICOptions QUIC;
  std::int64_t HeartbeatInterval = 0;
  std::int64_t HeartbeatTimeout = 0;
  TLSClientConfig TLS;

  void Complete();
};

struct VirtualNetConfig {
  std::string Address;
};

struct ClientCommonConfig : APIMetadata {
  AuthClientConfig Auth;
  std::string User;
  // Run-time credential handed over by the configuration service; never read from a text.
  std::string RuntimeCapability;
  std::string ServerAddr;
  int ServerPort = 0;
  std::string NatHoleSTUNServer;
  std::string DNSServer;
  std::optional<bool> LoginFailExit;
  std::vector<std::string> Start;
  LogConfig Log;
  WebServerConfig WebServer;
  ClientTransportConfig Transport;
  VirtualNetConfig VirtualNet;
  std::map<std::string, bool> FeatureGates;
  std::int64_t UDPPacketSize = 0;
  StringMap Metadatas;
  std::vector<std::string> IncludeConfigFiles;

  // Fills every default; an authentication failure is returned at once.
  Error Complete();
};

}  // namespace brindlow::config::v1

namespace brindlow::json {

#include "config/v1/record_macros.h"

BRINDLOW_V1_RECORD(APIMetadata, A("version", APIMetadata, Version));
BRINDLOW_V1_RECORD(AuthOIDCClientConfig, O("clientID", AuthOIDCClientConfig, ClientID),
                   O("clientSecret", AuthOIDCClientConfig, ClientSecret, kSecret),
                   O("audience", AuthOIDCClientConfig, Audience), O("scope", AuthOIDCClientConfig, Scope),
                   O("tokenEndpointURL", AuthOIDCClientConfig, TokenEndpointURL, kSecretInURL),
                   O("additionalEndpointParams", AuthOIDCClientConfig, AdditionalEndpointParams, kSecretByName),
                   O("trustedCaFile", AuthOIDCClientConfig, TrustedCaFile),
                   O("insecureSkipVerify", AuthOIDCClientConfig, InsecureSkipVerify),
                   O("proxyURL", AuthOIDCClientConfig, ProxyURL, kSecretInURL));
BRINDLOW_V1_RECORD(AuthClientConfig, O("method", AuthClientConfig, Method),
                   O("additionalScopes", AuthClientConfig, AdditionalScopes), O("token", AuthClientConfig, Token, kSecret),
                   O("tokenSource", AuthClientConfig, TokenSource), O("oidc", AuthClientConfig, OIDC));
BRINDLOW_V1_RECORD(LogConfig, O("to", LogConfig, To), O("level", LogConfig, Level), A("maxDays", LogConfig, MaxDays),
                   O("disablePrintColor", LogConfig, DisablePrintColor));
BRINDLOW_V1_RECORD(TLSConfig, O("certFile", TLSConfig, CertFile), O("keyFile", TLSConfig, KeyFile),
                   O("trustedCaFile", TLSConfig, TrustedCaFile), O("serverName", TLSConfig, ServerName));
BRINDLOW_V1_RECORD(WebServerConfig, O("addr", WebServerConfig, Addr), O("port", WebServerConfig, Port),
                   O("user", WebServerConfig, User), O("password", WebServerConfig, Password, kSecret),
                   O("assetsDir", WebServerConfig, AssetsDir), O("pprofEnable", WebServerConfig, PprofEnable),
                   O("tls", WebServerConfig, TLS));
BRINDLOW_V1_RECORD(QUICOptions, O("keepalivePeriod", QUICOptions, KeepalivePeriod),
                   O("maxIdleTimeout", QUICOptions, MaxIdleTimeout),
                   O("maxIncomingStreams", QUICOptions, MaxIncomingStreams));
BRINDLOW_V1_RECORD(TLSClientConfig, O("enable", TLSClientConfig, Enable),
                   O("disableCustomTLSFirstByte", TLSClientConfig, DisableCustomTLSFirstByte),
                   embed<config::v1::TLSConfig>());
BRINDLOW_V1_RECORD(ClientTransportConfig, O("protocol", ClientTransportConfig, Protocol),
                   O("dialServerTimeout", ClientTransportConfig, DialServerTimeout),
                   O("dialServerKeepalive", ClientTransportConfig, DialServerKeepAlive),
                   O("connectServerLocalIP", ClientTransportConfig, ConnectServerLocalIP),
                   O("proxyURL", ClientTransportConfig, ProxyURL, kSecretInURL), O("poolCount", ClientTransportConfig, PoolCount),
                   O("tcpMux", ClientTransportConfig, TCPMux),
                   O("tcpMuxKeepaliveInterval", ClientTransportConfig, TCPMuxKeepaliveInterval),
                   O("quic", ClientTransportConfig, QUIC),
                   O("heartbeatInterval", ClientTransportConfig, HeartbeatInterval),
                   O("heartbeatTimeout", ClientTransportConfig, HeartbeatTimeout), O("tls", ClientTransportConfig, TLS));
BRINDLOW_V1_RECORD(VirtualNetConfig, O("address", VirtualNetConfig, Address));
BRINDLOW_V1_RECORD(ClientCommonConfig, embed<config::v1::APIMetadata>(), O("auth", ClientCommonConfig, Auth),
                   O("user", ClientCommonConfig, User), O("serverAddr", ClientCommonConfig, ServerAddr),
                   O("serverPort", ClientCommonConfig, ServerPort),
                   O("natHoleStunServer", ClientCommonConfig, NatHoleSTUNServer),
                   O("dnsServer", ClientCommonConfig, DNSServer),
                   O("loginFailExit", ClientCommonConfig, LoginFailExit), O("start", ClientCommonConfig, Start),
                   O("log", ClientCommonConfig, Log), O("webServer", ClientCommonConfig, WebServer),
                   O("transport", ClientCommonConfig, Transport), O("virtualNet", ClientCommonConfig, VirtualNet),
                   O("featureGates", ClientCommonConfig, FeatureGates),
                   O("udpPacketSize", ClientCommonConfig, UDPPacketSize),
                   O("metadatas", ClientCommonConfig, Metadatas, kSecretByName),
                   O("includes", ClientCommonConfig, IncludeConfigFiles));

#include "config/v1/record_macros_end.h"

}  // namespace brindlow::json
