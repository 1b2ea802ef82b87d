// Options of the built-in local handlers a proxy can use instead of a local service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "config/v1/common.h"

namespace brindlow::config::v1 {

inline constexpr std::string_view kPluginHTTP2HTTPS = "http2https";
inline constexpr std::string_view kPluginHTTPProxy = "http_proxy";
inline constexpr std::string_view kPluginHTTPS2HTTP = "https2http";
inline constexpr std::string_view kPluginHTTPS2HTTPS = "https2https";
inline constexpr std::string_view kPluginHTTP2HTTP = "http2http";
inline constexpr std::string_view kPluginSocks5 = "socks5";
inline constexpr std::string_view kPluginStaticFile = "static_file";
inline constexpr std::string_view kPluginUnixDomainSocket = "unix_domain_socket";
inline constexpr std::string_view kPluginTLS2Raw = "tls2raw";
inline constexpr std::string_view kPluginVirtualNet = "virtual_net";

struct HeaderOperations {
  StringMap Set;
};

struct HTTPHeader {
  std::string Name;
  std::string Value;
};

class ClientPluginOptions {
 public:
  virtual ~ClientPluginOptions() = default;
  virtual void Complete() {}
  virtual std::shared_ptr<ClientPluginOptions> Clone() const = 0;
  virtual void EncodeJSON(json::Writer& w) const = 0;
  virtual Error DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) = 0;
  // Masks the values its field table marks as secret.
  virtual void MaskSecrets() = 0;
};

#define BRINDLOW_CLIENT_PLUGIN_METHODS                                       \
  std::shared_ptr<ClientPluginOptions> Clone() const override;               \
  void MaskSecrets() override;                                               \
  void EncodeJSON(json::Writer& w) const override;                           \
  Error DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) override;

struct HTTP2HTTPSPluginOptions : ClientPluginOptions {
  std::string Type;
  std::string LocalAddr;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  BRINDLOW_CLIENT_PLUGIN_METHODS
};

struct HTTPProxyPluginOptions : ClientPluginOptions {
  std::string Type;
  std::string HTTPUser;
  std::string HTTPPassword;
  BRINDLOW_CLIENT_PLUGIN_METHODS
};

struct HTTPS2HTTPPluginOptions : ClientPluginOptions {
  std::string Type;
  std::string LocalAddr;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  std::optional<bool> EnableHTTP2;
  std::string CrtPath;
  std::string KeyPath;
  void Complete() override;
  BRINDLOW_CLIENT_PLUGIN_METHODS
};

struct HTTPS2HTTPSPluginOptions : ClientPluginOptions {
  std::string Type;
  std::string LocalAddr;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  std::optional<bool> EnableHTTP2;
  std::string CrtPath;
  std::string KeyPath;
  void Complete() override;
  BRINDLOW_CLIENT_PLUGIN_METHODS
};

struct HTTP2HTTPPluginOptions : ClientPluginOptions {
  std::string Type;
  std::string LocalAddr;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  BRINDLOW_CLIENT_PLUGIN_METHODS
};

struct Socks5PluginOptions : ClientPluginOptions {
  std::string Type;
  std::string Username;
  std::string Password;
  BRINDLOW_CLIENT_PLUGIN_METHODS
};

struct StaticFilePluginOptions : ClientPluginOptions {
  std::string Type;
  std::string LocalPath;
  std::string StripPrefix;
  std::string HTTPUser;
  std::string HTTPPassword;
  BRINDLOW_CLIENT_PLUGIN_METHODS
};

struct UnixDomainSocketPluginOptions : ClientPluginOptions {
  std::string Type;
  std::string UnixPath;
  BRINDLOW_CLIENT_PLUGIN_METHODS
};

struct TLS2RawPluginOptions : ClientPluginOptions {
  std::string Type;
  std::string LocalAddr;
  std::string CrtPath;
  std::string KeyPath;
  BRINDLOW_CLIENT_PLUGIN_METHODS
};

struct VirtualNetPluginOptions : ClientPluginOptions {
  std::string Type;
  BRINDLOW_CLIENT_PLUGIN_METHODS
};

#undef BRINDLOW_CLIENT_PLUGIN_METHODS

// A new zeroed options record for a plugin kind; nothing for an unknown kind.
std::shared_ptr<ClientPluginOptions> NewClientPluginOptionsByType(std::string_view type);

// The plugin of a proxy: its kind and the options of that kind (none when absent).
// Copies are deep, so completing a copy never touches the original.
struct TypedClientPluginOptions {
  std::string Type;
  std::shared_ptr<v1::ClientPluginOptions> ClientPluginOptions;

  TypedClientPluginOptions() = default;
  TypedClientPluginOptions(const TypedClientPluginOptions& o);
  TypedClientPluginOptions& operator=(const TypedClientPluginOptions& o);
  TypedClientPluginOptions(TypedClientPluginOptions&&) = default;
  TypedClientPluginOptions& operator=(TypedClientPluginOptions&&) = default;

  bool has_value() const { return ClientPluginOptions != nullptr; }
  void MaskSecrets() {
    if (ClientPluginOptions) ClientPluginOptions->MaskSecrets();
  }
};

void WriteJSON(json::Writer& w, const TypedClientPluginOptions& p);
Error ReadJSON(const json::Value& v, TypedClientPluginOptions& p, json::DecodeState& st);
inline bool IsEmptyJSON(const TypedClientPluginOptions& p) { return !p.has_value(); }

}  // namespace brindlow::config::v1

namespace brindlow::json {

#include "config/v1/record_macros.h"
#define HTTP_FORWARD_FIELDS(T) \
  O("type", T, Type), O("localAddr", T, LocalAddr), O("hostHeaderRewrite", T, HostHeaderRewrite), \
      O("requestHeaders", T, RequestHeaders)

BRINDLOW_V1_RECORD(HeaderOperations, O("set", HeaderOperations, Set, kSecretByName));
BRINDLOW_V1_RECORD(HTTPHeader, A("name", HTTPHeader, Name), A("value", HTTPHeader, Value));
BRINDLOW_V1_RECORD(HTTP2HTTPSPluginOptions, HTTP_FORWARD_FIELDS(HTTP2HTTPSPluginOptions));
BRINDLOW_V1_RECORD(HTTPProxyPluginOptions, O("type", HTTPProxyPluginOptions, Type),
                   O("httpUser", HTTPProxyPluginOptions, HTTPUser),
                   O("httpPassword", HTTPProxyPluginOptions, HTTPPassword, kSecret));
BRINDLOW_V1_RECORD(HTTPS2HTTPPluginOptions, HTTP_FORWARD_FIELDS(HTTPS2HTTPPluginOptions),
                   O("enableHTTP2", HTTPS2HTTPPluginOptions, EnableHTTP2),
                   O("crtPath", HTTPS2HTTPPluginOptions, CrtPath), O("keyPath", HTTPS2HTTPPluginOptions, KeyPath));
BRINDLOW_V1_RECORD(HTTPS2HTTPSPluginOptions, HTTP_FORWARD_FIELDS(HTTPS2HTTPSPluginOptions),
                   O("enableHTTP2", HTTPS2HTTPSPluginOptions, EnableHTTP2),
                   O("crtPath", HTTPS2HTTPSPluginOptions, CrtPath), O("keyPath", HTTPS2HTTPSPluginOptions, KeyPath));
BRINDLOW_V1_RECORD(HTTP2HTTPPluginOptions, HTTP_FORWARD_FIELDS(HTTP2HTTPPluginOptions));
BRINDLOW_V1_RECORD(Socks5PluginOptions, O("type", Socks5PluginOptions, Type),
                   O("username", Socks5PluginOptions, Username), O("password", Socks5PluginOptions, Password, kSecret));
BRINDLOW_V1_RECORD(StaticFilePluginOptions, O("type", StaticFilePluginOptions, Type),
                   O("localPath", StaticFilePluginOptions, LocalPath),
                   O("stripPrefix", StaticFilePluginOptions, StripPrefix),
                   O("httpUser", StaticFilePluginOptions, HTTPUser),
                   O("httpPassword", StaticFilePluginOptions, HTTPPassword, kSecret));
BRINDLOW_V1_RECORD(UnixDomainSocketPluginOptions, O("type", UnixDomainSocketPluginOptions, Type),
                   O("unixPath", UnixDomainSocketPluginOptions, UnixPath));
BRINDLOW_V1_RECORD(TLS2RawPluginOptions, O("type", TLS2RawPluginOptions, Type),
                   O("localAddr", TLS2RawPluginOptions, LocalAddr), O("crtPath", TLS2RawPluginOptions, CrtPath),
                   O("keyPath", TLS2RawPluginOptions, KeyPath));
BRINDLOW_V1_RECORD(VirtualNetPluginOptions, O("type", VirtualNetPluginOptions, Type));

#undef HTTP_FORWARD_FIELDS

#include "config/v1/record_macros_end.h"

}  // namespace brindlow::json
