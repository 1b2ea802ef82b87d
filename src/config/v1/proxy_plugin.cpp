#include "config/v1/proxy_plugin.h"

#include "config/v1/secrets.h"
#include "config/v1/typed_decode.h"

namespace brindlow::config::v1 {

#define BRINDLOW_DEFINE_PLUGIN_METHODS(T)                                                              \
  std::shared_ptr<ClientPluginOptions> T::Clone() const { return detail::CloneAs<ClientPluginOptions>(*this); } \
  void T::EncodeJSON(json::Writer& w) const { detail::EncodeAs(w, *this); }                           \
  void T::MaskSecrets() { v1::MaskSecrets(*this); }                                                   \
  Error T::DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) { return detail::DecodeAs(v, *this, opts); }

BRINDLOW_DEFINE_PLUGIN_METHODS(HTTP2HTTPSPluginOptions)
BRINDLOW_DEFINE_PLUGIN_METHODS(HTTPProxyPluginOptions)
BRINDLOW_DEFINE_PLUGIN_METHODS(HTTPS2HTTPPluginOptions)
BRINDLOW_DEFINE_PLUGIN_METHODS(HTTPS2HTTPSPluginOptions)
BRINDLOW_DEFINE_PLUGIN_METHODS(HTTP2HTTPPluginOptions)
BRINDLOW_DEFINE_PLUGIN_METHODS(Socks5PluginOptions)
BRINDLOW_DEFINE_PLUGIN_METHODS(StaticFilePluginOptions)
BRINDLOW_DEFINE_PLUGIN_METHODS(UnixDomainSocketPluginOptions)
BRINDLOW_DEFINE_PLUGIN_METHODS(TLS2RawPluginOptions)
BRINDLOW_DEFINE_PLUGIN_METHODS(VirtualNetPluginOptions)

#undef BRINDLOW_DEFINE_PLUGIN_METHODS

void HTTPS2HTTPPluginOptions::Complete() {
  if (!EnableHTTP2) EnableHTTP2 = true;
}

void HTTPS2HTTPSPluginOptions::Complete() {
  if (!EnableHTTP2) EnableHTTP2 = true;
}

namespace {

template <class T>
std::shared_ptr<ClientPluginOptions> Make(std::string_view type) {
  auto p = std::make_shared<T>();
  p->Type = std::string(type);
  return p;
}

}  // namespace

std::shared_ptr<ClientPluginOptions> NewClientPluginOptionsByType(std::string_view type) {
  if (type == kPluginHTTP2HTTPS) return Make<HTTP2HTTPSPluginOptions>(type);
  if (type == kPluginHTTPProxy) return Make<HTTPProxyPluginOptions>(type);
  if (type == kPluginHTTPS2HTTP) return Make<HTTPS2HTTPPluginOptions>(type);
  if (type == kPluginHTTPS2HTTPS) return Make<HTTPS2HTTPSPluginOptions>(type);
  if (type == kPluginHTTP2HTTP) return Make<HTTP2HTTPPluginOptions>(type);
  if (type == kPluginSocks5) return Make<Socks5PluginOptions>(type);
  if (type == kPluginStaticFile) return Make<StaticFilePluginOptions>(type);
  if (type == kPluginUnixDomainSocket) return Make<UnixDomainSocketPluginOptions>(type);
  if (type == kPluginTLS2Raw) return Make<TLS2RawPluginOptions>(type);
  if (type == kPluginVirtualNet) return Make<VirtualNetPluginOptions>(type);
  return nullptr;
}

TypedClientPluginOptions::TypedClientPluginOptions(const TypedClientPluginOptions& o)
    : Type(o.Type), ClientPluginOptions(o.ClientPluginOptions ? o.ClientPluginOptions->Clone() : nullptr) {}

TypedClientPluginOptions& TypedClientPluginOptions::operator=(const TypedClientPluginOptions& o) {
  if (this != &o) {
    Type = o.Type;
    ClientPluginOptions = o.ClientPluginOptions ? o.ClientPluginOptions->Clone() : nullptr;
  }
  return *this;
}

void WriteJSON(json::Writer& w, const TypedClientPluginOptions& p) {
  if (!p.ClientPluginOptions) {
    w.Null();
    return;
  }
  p.ClientPluginOptions->EncodeJSON(w);
}

Error ReadJSON(const json::Value& v, TypedClientPluginOptions& p, json::DecodeState& st) {
  p.Type.clear();
  p.ClientPluginOptions.reset();
  if (v.is_null()) return {};
  std::string type;
  if (auto err = detail::DecodeType(v, "v1.TypedClientPluginOptions", type, st)) return err;
  if (type.empty()) return Error::New("plugin type is empty");
  auto options = NewClientPluginOptionsByType(type);
  if (!options) return Error::New("unknown plugin type: " + type);
  if (auto err = options->DecodeJSON(v, st.opts)) return Error::Wrap("unmarshal ClientPluginOptions error", err);
  p.Type = std::move(type);
  p.ClientPluginOptions = std::move(options);
  return {};
}

}  // namespace brindlow::config::v1
