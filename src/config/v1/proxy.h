// Proxy records: the tunnels that expose a local service through the server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/types/bandwidth.h"
#include "config/v1/common.h"
#include "config/v1/proxy_plugin.h"
#include "msg/msg.h"

namespace brindlow::config::v1 {

inline constexpr std::string_view kProxyTypeTCP = "tcp";
inline constexpr std::string_view kProxyTypeUDP = "udp";
inline constexpr std::string_view kProxyTypeHTTP = "http";
inline constexpr std::string_view kProxyTypeHTTPS = "https";
inline constexpr std::string_view kProxyTypeTCPMux = "tcpmux";
inline constexpr std::string_view kProxyTypeSTCP = "stcp";
inline constexpr std::string_view kProxyTypeXTCP = "xtcp";
inline constexpr std::string_view kProxyTypeSUDP = "sudp";

struct ProxyTransport {
  bool UseEncryption = false;
  bool UseCompression = false;
  types::BandwidthQuantity BandwidthLimit;
  std::string BandwidthLimitMode;
  std::string ProxyProtocolVersion;
};

struct LoadBalancerConfig {
  std::string Group;
  std::string GroupKey;
};

struct HealthCheckConfig {
  std::string Type;
  int TimeoutSeconds = 0;
  int MaxFailed = 0;
  int IntervalSeconds = 0;
  std::string Path;
  std::vector<HTTPHeader> HTTPHeaders;
};

struct DomainConfig {
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
};

struct ProxyBackend {
  std::string LocalIP;
  int LocalPort = 0;
  TypedClientPluginOptions Plugin;
};

struct ProxyBaseConfig : ProxyBackend {
  std::string Name;
  std::string Type;
  StringMap Annotations;
  ProxyTransport Transport;
  StringMap Metadatas;
  LoadBalancerConfig LoadBalancer;
  HealthCheckConfig HealthCheck;

  // The completion shared by every kind: name prefix and defaults.
  void CompleteBase(std::string_view namePrefix);
  // The registration fields shared by every kind.
  void MarshalBaseToMsg(msg::NewProxy& m) const;
};

class ProxyConfigurer {
 public:
  virtual ~ProxyConfigurer() = default;
  virtual void Complete(std::string_view namePrefix) = 0;
  virtual ProxyBaseConfig& GetBaseConfig() = 0;
  virtual const ProxyBaseConfig& GetBaseConfig() const = 0;
  virtual void MarshalToMsg(msg::NewProxy& m) const = 0;

  virtual std::shared_ptr<ProxyConfigurer> Clone() const = 0;
  virtual void EncodeJSON(json::Writer& w) const = 0;
  virtual Error DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) = 0;
  // Masks the values its field table marks as secret.
  virtual void MaskSecrets() = 0;
};

#define BRINDLOW_PROXY_METHODS                                                         \
  void Complete(std::string_view namePrefix) override { CompleteBase(namePrefix); }    \
  ProxyBaseConfig& GetBaseConfig() override { return *this; }                          \
  const ProxyBaseConfig& GetBaseConfig() const override { return *this; }              \
  void MarshalToMsg(msg::NewProxy& m) const override;                                  \
  std::shared_ptr<ProxyConfigurer> Clone() const override;                             \
  void MaskSecrets() override;                                                         \
  void EncodeJSON(json::Writer& w) const override;                                     \
  Error DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) override;

struct TCPProxyConfig : ProxyConfigurer, ProxyBaseConfig {
  int RemotePort = 0;
  BRINDLOW_PROXY_METHODS
};

struct UDPProxyConfig : ProxyConfigurer, ProxyBaseConfig {
  int RemotePort = 0;
  BRINDLOW_PROXY_METHODS
};

struct HTTPProxyConfig : ProxyConfigurer, ProxyBaseConfig, DomainConfig {
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  HeaderOperations ResponseHeaders;
  std::string RouteByHTTPUser;
  BRINDLOW_PROXY_METHODS
};

struct HTTPSProxyConfig : ProxyConfigurer, ProxyBaseConfig, DomainConfig {
  BRINDLOW_PROXY_METHODS
};

struct TCPMuxProxyConfig : ProxyConfigurer, ProxyBaseConfig, DomainConfig {
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string RouteByHTTPUser;
  std::string Multiplexer;
  BRINDLOW_PROXY_METHODS
};

struct STCPProxyConfig : ProxyConfigurer, ProxyBaseConfig {
  std::string Secretkey;
  std::vector<std::string> AllowUsers;
  BRINDLOW_PROXY_METHODS
};

struct NatTraversalConfig {
  bool DisableAssistedAddrs = false;
};

struct XTCPProxyConfig : ProxyConfigurer, ProxyBaseConfig {
  std::string Secretkey;
  std::vector<std::string> AllowUsers;
  std::optional<NatTraversalConfig> NatTraversal;
  BRINDLOW_PROXY_METHODS
};

struct SUDPProxyConfig : ProxyConfigurer, ProxyBaseConfig {
  std::string Secretkey;
  std::vector<std::string> AllowUsers;
  BRINDLOW_PROXY_METHODS
};

#undef BRINDLOW_PROXY_METHODS

// A new zeroed record of a proxy kind with its Type set; nothing for an unknown kind.
std::shared_ptr<ProxyConfigurer> NewProxyConfigurerByType(std::string_view type);

// One entry of "proxies": its kind and the record of that kind. Copies are deep.
struct TypedProxyConfig {
  std::string Type;
  std::shared_ptr<v1::ProxyConfigurer> ProxyConfigurer;

  TypedProxyConfig() = default;
  explicit TypedProxyConfig(std::shared_ptr<v1::ProxyConfigurer> c);
  TypedProxyConfig(const TypedProxyConfig& o);
  TypedProxyConfig& operator=(const TypedProxyConfig& o);
  TypedProxyConfig(TypedProxyConfig&&) = default;
  TypedProxyConfig& operator=(TypedProxyConfig&&) = default;

  // Forwarded to the record.
  void Complete(std::string_view namePrefix) { ProxyConfigurer->Complete(namePrefix); }
  ProxyBaseConfig& GetBaseConfig() { return ProxyConfigurer->GetBaseConfig(); }
  const ProxyBaseConfig& GetBaseConfig() const { return ProxyConfigurer->GetBaseConfig(); }
  void MarshalToMsg(msg::NewProxy& m) const { ProxyConfigurer->MarshalToMsg(m); }
  void MaskSecrets() {
    if (ProxyConfigurer) ProxyConfigurer->MaskSecrets();
  }
};

void WriteJSON(json::Writer& w, const TypedProxyConfig& p);
Error ReadJSON(const json::Value& v, TypedProxyConfig& p, json::DecodeState& st);

}  // namespace brindlow::config::v1

namespace brindlow::json {

#include "config/v1/record_macros.h"

BRINDLOW_V1_RECORD(ProxyTransport, O("useEncryption", ProxyTransport, UseEncryption),
                   O("useCompression", ProxyTransport, UseCompression),
                   O("bandwidthLimit", ProxyTransport, BandwidthLimit),
                   O("bandwidthLimitMode", ProxyTransport, BandwidthLimitMode),
                   O("proxyProtocolVersion", ProxyTransport, ProxyProtocolVersion));
BRINDLOW_V1_RECORD(LoadBalancerConfig, A("group", LoadBalancerConfig, Group),
                   O("groupKey", LoadBalancerConfig, GroupKey));
BRINDLOW_V1_RECORD(HealthCheckConfig, A("type", HealthCheckConfig, Type),
                   O("timeoutSeconds", HealthCheckConfig, TimeoutSeconds),
                   O("maxFailed", HealthCheckConfig, MaxFailed), A("intervalSeconds", HealthCheckConfig, IntervalSeconds),
                   O("path", HealthCheckConfig, Path), O("httpHeaders", HealthCheckConfig, HTTPHeaders, kSecretByName));
BRINDLOW_V1_RECORD(DomainConfig, O("customDomains", DomainConfig, CustomDomains),
                   O("subdomain", DomainConfig, SubDomain));
BRINDLOW_V1_RECORD(ProxyBackend, O("localIP", ProxyBackend, LocalIP), O("localPort", ProxyBackend, LocalPort),
                   O("plugin", ProxyBackend, Plugin));
BRINDLOW_V1_RECORD(ProxyBaseConfig, A("name", ProxyBaseConfig, Name), A("type", ProxyBaseConfig, Type),
                   O("annotations", ProxyBaseConfig, Annotations), O("transport", ProxyBaseConfig, Transport),
                   O("metadatas", ProxyBaseConfig, Metadatas, kSecretByName), O("loadBalancer", ProxyBaseConfig, LoadBalancer),
                   O("healthCheck", ProxyBaseConfig, HealthCheck), embed<config::v1::ProxyBackend>());
BRINDLOW_V1_RECORD(NatTraversalConfig, O("disableAssistedAddrs", NatTraversalConfig, DisableAssistedAddrs));

BRINDLOW_V1_RECORD(TCPProxyConfig, embed<config::v1::ProxyBaseConfig>(), O("remotePort", TCPProxyConfig, RemotePort));
BRINDLOW_V1_RECORD(UDPProxyConfig, embed<config::v1::ProxyBaseConfig>(), O("remotePort", UDPProxyConfig, RemotePort));
BRINDLOW_V1_RECORD(HTTPProxyConfig, embed<config::v1::ProxyBaseConfig>(), embed<config::v1::DomainConfig>(),
                   O("locations", HTTPProxyConfig, Locations), O("httpUser", HTTPProxyConfig, HTTPUser),
                   O("httpPassword", HTTPProxyConfig, HTTPPassword, kSecret),
                   O("hostHeaderRewrite", HTTPProxyConfig, HostHeaderRewrite),
                   O("requestHeaders", HTTPProxyConfig, RequestHeaders),
                   O("responseHeaders", HTTPProxyConfig, ResponseHeaders),
                   O("routeByHTTPUser", HTTPProxyConfig, RouteByHTTPUser));
BRINDLOW_V1_RECORD(HTTPSProxyConfig, embed<config::v1::ProxyBaseConfig>(), embed<config::v1::DomainConfig>());
BRINDLOW_V1_RECORD(TCPMuxProxyConfig, embed<config::v1::ProxyBaseConfig>(), embed<config::v1::DomainConfig>(),
                   O("httpUser", TCPMuxProxyConfig, HTTPUser), O("httpPassword", TCPMuxProxyConfig, HTTPPassword, kSecret),
                   O("routeByHTTPUser", TCPMuxProxyConfig, RouteByHTTPUser),
                   O("multiplexer", TCPMuxProxyConfig, Multiplexer));
BRINDLOW_V1_RECORD(STCPProxyConfig, embed<config::v1::ProxyBaseConfig>(), O("secretKey", STCPProxyConfig, Secretkey, kSecret),
                   O("allowUsers", STCPProxyConfig, AllowUsers));
BRINDLOW_V1_RECORD(XTCPProxyConfig, embed<config::v1::ProxyBaseConfig>(), O("secretKey", XTCPProxyConfig, Secretkey, kSecret),
                   O("allowUsers", XTCPProxyConfig, AllowUsers), O("natTraversal", XTCPProxyConfig, NatTraversal));
BRINDLOW_V1_RECORD(SUDPProxyConfig, embed<config::v1::ProxyBaseConfig>(), O("secretKey", SUDPProxyConfig, Secretkey, kSecret),
                   O("allowUsers", SUDPProxyConfig, AllowUsers));

#include "config/v1/record_macros_end.h"

}  // namespace brindlow::json
