#include "redact.h"

namespace ryxc {

namespace v1 = brindlow::config::v1;

namespace {

void Mask(std::string& s) {
  if (!s.empty()) s = kMask;
}

// "scheme://user:password@host" keeps everything but the password.
void MaskURLPassword(std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return;
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return;
  url.replace(colon + 1, at - colon - 1, kMask);
}

void RedactPlugin(v1::TypedClientPluginOptions& p) {
  auto* o = p.ClientPluginOptions.get();
  if (auto* x = dynamic_cast<v1::HTTPProxyPluginOptions*>(o)) Mask(x->HTTPPassword);
  if (auto* x = dynamic_cast<v1::Socks5PluginOptions*>(o)) Mask(x->Password);
  if (auto* x = dynamic_cast<v1::StaticFilePluginOptions*>(o)) Mask(x->HTTPPassword);
}

void RedactProxy(v1::ProxyConfigurer* p) {
  if (p == nullptr) return;
  RedactPlugin(p->GetBaseConfig().Plugin);
  if (auto* x = dynamic_cast<v1::HTTPProxyConfig*>(p)) Mask(x->HTTPPassword);
  if (auto* x = dynamic_cast<v1::TCPMuxProxyConfig*>(p)) Mask(x->HTTPPassword);
  if (auto* x = dynamic_cast<v1::STCPProxyConfig*>(p)) Mask(x->Secretkey);
  if (auto* x = dynamic_cast<v1::XTCPProxyConfig*>(p)) Mask(x->Secretkey);
  if (auto* x = dynamic_cast<v1::SUDPProxyConfig*>(p)) Mask(x->Secretkey);
}

}  // namespace

void RedactSecrets(v1::ClientConfig& c) {
  Mask(c.Auth.Token);
  Mask(c.Auth.OIDC.ClientSecret);
  Mask(c.WebServer.Password);
  MaskURLPassword(c.Transport.ProxyURL);
  MaskURLPassword(c.Auth.OIDC.ProxyURL);
  for (auto& p : c.Proxies) RedactProxy(p.ProxyConfigurer.get());
  for (auto& v : c.Visitors) {
    if (v.VisitorConfigurer) Mask(v.GetBaseConfig().SecretKey);
  }
}

}  // namespace ryxc
