#include "config/v1/proxy.h"

#include "config/v1/secrets.h"
#include "config/v1/typed_decode.h"

namespace brindlow::config::v1 {

void ProxyBaseConfig::CompleteBase(std::string_view namePrefix) {
  if (!namePrefix.empty()) Name = std::string(namePrefix) + "." + Name;
  if (LocalIP.empty()) LocalIP = "127.0.0.1";
  if (Transport.BandwidthLimitMode.empty()) Transport.BandwidthLimitMode = "client";
  if (Plugin.ClientPluginOptions) Plugin.ClientPluginOptions->Complete();
}

void ProxyBaseConfig::MarshalBaseToMsg(msg::NewProxy& m) const {
  m.ProxyName = Name;
  m.ProxyType = Type;
  m.UseEncryption = Transport.UseEncryption;
  m.UseCompression = Transport.UseCompression;
  m.BandwidthLimit = Transport.BandwidthLimit.String();
  // The client-side mode is the default the server assumes; only "server" is sent.
  m.BandwidthLimitMode = Transport.BandwidthLimitMode == "client" ? "" : Transport.BandwidthLimitMode;
  m.Group = LoadBalancer.Group;
  m.GroupKey = LoadBalancer.GroupKey;
  m.Metas = Metadatas;
  m.Annotations = Annotations;
  m.LocalPort = LocalPort;
}

#define BRINDLOW_DEFINE_PROXY_CODEC(T)                                                                    \
  std::shared_ptr<ProxyConfigurer> T::Clone() const { return detail::CloneAs<ProxyConfigurer>(*this); } \
  void T::EncodeJSON(json::Writer& w) const { detail::EncodeAs(w, *this); }                            \
  void T::MaskSecrets() { v1::MaskSecrets(*this); }                                                    \
  Error T::DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) { return detail::DecodeAs(v, *this, opts); }

BRINDLOW_DEFINE_PROXY_CODEC(TCPProxyConfig)
BRINDLOW_DEFINE_PROXY_CODEC(UDPProxyConfig)
BRINDLOW_DEFINE_PROXY_CODEC(HTTPProxyConfig)
BRINDLOW_DEFINE_PROXY_CODEC(HTTPSProxyConfig)
BRINDLOW_DEFINE_PROXY_CODEC(TCPMuxProxyConfig)
BRINDLOW_DEFINE_PROXY_CODEC(STCPProxyConfig)
BRINDLOW_DEFINE_PROXY_CODEC(XTCPProxyConfig)
BRINDLOW_DEFINE_PROXY_CODEC(SUDPProxyConfig)

#undef BRINDLOW_DEFINE_PROXY_CODEC

void TCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalBaseToMsg(m);
  m.RemotePort = RemotePort;
}

void UDPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalBaseToMsg(m);
  m.RemotePort = RemotePort;
}

void HTTPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalBaseToMsg(m);
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
  m.Locations = Locations;
  m.HostHeaderRewrite = HostHeaderRewrite;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPassword;
  m.Headers = RequestHeaders.Set;
  m.ResponseHeaders = ResponseHeaders.Set;
  m.RouteByHTTPUser = RouteByHTTPUser;
}

void HTTPSProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalBaseToMsg(m);
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
}

void TCPMuxProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalBaseToMsg(m);
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
  m.Multiplexer = Multiplexer;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPassword;
  m.RouteByHTTPUser = RouteByHTTPUser;
}

void STCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalBaseToMsg(m);
  m.Sk = Secretkey;
  m.AllowUsers = AllowUsers;
}

void XTCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalBaseToMsg(m);
  m.Sk = Secretkey;
  m.AllowUsers = AllowUsers;
}

void SUDPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalBaseToMsg(m);
  m.Sk = Secretkey;
  m.AllowUsers = AllowUsers;
}

namespace {

template <class T>
std::shared_ptr<ProxyConfigurer> Make(std::string_view type) {
  auto p = std::make_shared<T>();
  p->Type = std::string(type);
  return p;
}

}  // namespace

std::shared_ptr<ProxyConfigurer> NewProxyConfigurerByType(std::string_view type) {
  if (type == kProxyTypeTCP) return Make<TCPProxyConfig>(type);
  if (type == kProxyTypeUDP) return Make<UDPProxyConfig>(type);
  if (type == kProxyTypeHTTP) return Make<HTTPProxyConfig>(type);
  if (type == kProxyTypeHTTPS) return Make<HTTPSProxyConfig>(type);
  if (type == kProxyTypeTCPMux) return Make<TCPMuxProxyConfig>(type);
  if (type == kProxyTypeSTCP) return Make<STCPProxyConfig>(type);
  if (type == kProxyTypeXTCP) return Make<XTCPProxyConfig>(type);
  if (type == kProxyTypeSUDP) return Make<SUDPProxyConfig>(type);
  return nullptr;
}

TypedProxyConfig::TypedProxyConfig(std::shared_ptr<v1::ProxyConfigurer> c)
    : Type(c ? c->GetBaseConfig().Type : std::string()), ProxyConfigurer(std::move(c)) {}

TypedProxyConfig::TypedProxyConfig(const TypedProxyConfig& o)
    : Type(o.Type), ProxyConfigurer(o.ProxyConfigurer ? o.ProxyConfigurer->Clone() : nullptr) {}

TypedProxyConfig& TypedProxyConfig::operator=(const TypedProxyConfig& o) {
  if (this != &o) {
    Type = o.Type;
    ProxyConfigurer = o.ProxyConfigurer ? o.ProxyConfigurer->Clone() : nullptr;
  }
  return *this;
}

void WriteJSON(json::Writer& w, const TypedProxyConfig& p) {
  if (!p.ProxyConfigurer) {
    w.Null();
    return;
  }
  p.ProxyConfigurer->EncodeJSON(w);
}

Error ReadJSON(const json::Value& v, TypedProxyConfig& p, json::DecodeState& st) {
  p.Type.clear();
  p.ProxyConfigurer.reset();
  if (v.is_null()) return Error::New("type is required");
  std::string type;
  if (auto err = detail::DecodeType(v, "v1.TypedProxyConfig", type, st)) return err;
  auto configurer = NewProxyConfigurerByType(type);
  if (!configurer) return Error::New("unknown proxy type: " + type);
  if (auto err = configurer->DecodeJSON(v, st.opts)) return Error::Wrap("unmarshal ProxyConfig error", err);
  p.Type = std::move(type);
  p.ProxyConfigurer = std::move(configurer);
  return {};
}

}  // namespace brindlow::config::v1
