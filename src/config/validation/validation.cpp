/*
 * Checks the client's common settings, its proxies and its visitors, and returns warnings next to
 * an error. ValidateAllClientConfig takes them in that order and stops at the first part that
 * fails. The common settings and the annotations gather several messages into one error, while the
 * proxy and visitor checks return the first fault found. Concrete kinds are recognized by
 * dynamic_cast from the base reference. Some checks refuse empty values that have defaults, so
 * records must be completed beforehand.
 */
#include "config/validation/validation.h"

#include <algorithm>
#include <filesystem>

#include "config/featuregate/featuregate.h"
#include "config/v1/format.h"

namespace brindlow::config::validation {

namespace {

// These lists serve both the lookup and the "optional values are" part of the messages, so a new
// entry appears in both. The comparison is exact: "Token" is not "token".
const std::vector<std::string> kSupportedAuthMethods = {"token", "oidc"};
const std::vector<std::string> kSupportedAuthScopes = {"HeartBeats", "NewWorkConns"};
const std::vector<std::string> kSupportedLogLevels = {"trace", "debug", "info", "warn", "error"};
const std::vector<std::string> kSupportedTransportProtocols = {"tcp", "kcp", "quic", "websocket", "wss"};

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Changes only A to Z, by adding the ASCII distance of 32 ('A' is 65, 'a' is 97); other bytes stay
// as they are, whatever the locale.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// An empty list gives the empty Error, which means success, so callers can pass their list on
// without testing it.
Error JoinErrors(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  return Error::New(v1::JoinLines(texts));
}

Error ValidateWebServerConfig(const v1::WebServerConfig& c) {
  // Both files are required as soon as a TLS section is present; without one, only the port is
  // checked.
  if (c.TLS) {
    if (c.TLS->CertFile.empty()) return Error::New("tls.certFile must be specified when tls is enabled");
    if (c.TLS->KeyFile.empty()) return Error::New("tls.keyFile must be specified when tls is enabled");
  }
  return ValidatePort(c.Port, "webServer.port");
}

// Go's filepath.Dir: the path without its last element, "." when nothing is left.
std::filesystem::path DirOf(const std::string& path) {
  std::filesystem::path p(path);
  auto parent = p.parent_path();
  // A bare file name such as "a.toml" has an empty parent, which stands for the current directory.
  if (parent.empty()) return ".";
  return parent;
}

Error ValidateDomainConfigForClient(const v1::DomainConfig& d) {
  if (d.SubDomain.empty() && d.CustomDomains.empty())
    return Error::New("subdomain and custom domains should not be both empty");
  return {};
}

Error ValidateProxyBaseConfigForClient(const v1::ProxyBaseConfig& c) {
  if (c.Name.empty()) return Error::New("name should not be empty");
  if (auto err = ValidateAnnotations(c.Annotations)) return err;
  const auto& ppv = c.Transport.ProxyProtocolVersion;
  // An empty version is allowed and means that none was chosen.
  if (!ppv.empty() && ppv != "v1" && ppv != "v2") return Error::New("not support proxy protocol version: " + ppv);
  const auto& mode = c.Transport.BandwidthLimitMode;
  // Here an empty mode fails, so it must have been filled in before validation.
  if (mode != "client" && mode != "server") return Error::New("bandwidth limit mode should be client or server");
  // With a plugin the local port is not looked at, since the plugin options are checked further
  // down in its place.
  if (!c.Plugin.has_value()) {
    if (auto err = ValidatePort(c.LocalPort, "localPort")) return Error::Wrap("localPort", err);
  }
  const auto& hc = c.HealthCheck;
  if (!hc.Type.empty() && hc.Type != "tcp" && hc.Type != "http")
    return Error::New("not support health check type: " + hc.Type);
  // Only http checks need a path; a tcp check passes without one.
  if (hc.Type == "http" && hc.Path.empty()) return Error::New("health check path should not be empty");
  if (c.Plugin.has_value()) {
    if (auto err = ValidateClientPluginOptions(*c.Plugin.ClientPluginOptions))
      return Error::Wrap("plugin " + c.Plugin.Type, err);
  }
  return {};
}

}  // namespace

// Zero is accepted, so a caller that needs a port to be set must test for that itself. The 64-bit
// parameter keeps values beyond 65535 intact for the comparison and the message.
Error ValidatePort(std::int64_t port, std::string_view field) {
  if (port < 0 || port > 65535)
    return Error::New(std::string(field) + ": port number " + std::to_string(port) + " must be in the range 0..65535");
  return {};
}

Error ValidateAnnotations(const v1::StringMap& annotations) {
  if (annotations.empty()) return {};
  std::vector<std::string> errs;
  std::size_t total = 0;
  for (const auto& [k, v] : annotations) {
    // The key is lowered for the check because the prefix rule refuses capitals: "Example.com/Key"
    // is tested as "example.com/key". The message shows the key as written.
    for (const auto& msg : IsQualifiedName(ToLowerASCII(k))) errs.push_back("annotation key " + k + " is invalid: " + msg);
    // Counts the bytes of keys and values over the whole map; a total exactly at the limit passes.
    total += k.size() + v.size();
  }
  if (total > kTotalAnnotationSizeLimitB) {
    errs.push_back("annotations size " + std::to_string(total) + " is larger than limit " +
                   std::to_string(kTotalAnnotationSizeLimitB));
  }
  return JoinErrors(errs);
}

// Covers only the kinds with a required field. Any other kind falls through all the casts and is
// accepted, so a new plugin with a mandatory option needs its own branch here.
Error ValidateClientPluginOptions(const v1::ClientPluginOptions& options) {
  auto need_local_addr = [](const std::string& addr) {
    return addr.empty() ? Error::New("localAddr is required") : Error();
  };
  if (auto* p = dynamic_cast<const v1::HTTP2HTTPSPluginOptions*>(&options)) return need_local_addr(p->LocalAddr);
  if (auto* p = dynamic_cast<const v1::HTTPS2HTTPPluginOptions*>(&options)) return need_local_addr(p->LocalAddr);
  if (auto* p = dynamic_cast<const v1::HTTPS2HTTPSPluginOptions*>(&options)) return need_local_addr(p->LocalAddr);
  if (auto* p = dynamic_cast<const v1::TLS2RawPluginOptions*>(&options)) return need_local_addr(p->LocalAddr);
  if (auto* p = dynamic_cast<const v1::StaticFilePluginOptions*>(&options)) {
    if (p->LocalPath.empty()) return Error::New("localPath is required");
  }
  if (auto* p = dynamic_cast<const v1::UnixDomainSocketPluginOptions*>(&options)) {
    if (p->UnixPath.empty()) return Error::New("unixPath is required");
  }
  return {};
}

Error ValidateProxyConfigurerForClient(const v1::ProxyConfigurer& proxy) {
  // The common rules run first, so a fault in them is reported before one that belongs to the
  // kind.
  if (auto err = ValidateProxyBaseConfigForClient(proxy.GetBaseConfig())) return err;
  if (auto* p = dynamic_cast<const v1::HTTPProxyConfig*>(&proxy)) return ValidateDomainConfigForClient(*p);
  if (auto* p = dynamic_cast<const v1::HTTPSProxyConfig*>(&proxy)) return ValidateDomainConfigForClient(*p);
  if (auto* p = dynamic_cast<const v1::TCPMuxProxyConfig*>(&proxy)) {
    if (auto err = ValidateDomainConfigForClient(*p)) return err;
    // The multiplexer has one accepted value, and an empty one fails too.
    if (p->Multiplexer != "httpconnect") return Error::New("not support multiplexer: " + p->Multiplexer);
    return {};
  }
  // These kinds have no further rules but must be listed: a kind missing here ends as an unknown
  // type, so a new proxy kind has to be added.
  if (dynamic_cast<const v1::TCPProxyConfig*>(&proxy) || dynamic_cast<const v1::UDPProxyConfig*>(&proxy) ||
      dynamic_cast<const v1::STCPProxyConfig*>(&proxy) || dynamic_cast<const v1::XTCPProxyConfig*>(&proxy) ||
      dynamic_cast<const v1::SUDPProxyConfig*>(&proxy))
    return {};
  return Error::New("unknown proxy config type");
}

Error ValidateVisitorConfigurer(const v1::VisitorConfigurer& visitor) {
  const auto& base = visitor.GetBaseConfig();
  if (base.Name.empty()) return Error::New("name is required");
  if (base.ServerName.empty()) return Error::New("server name is required");
  // A fresh record holds 0, so this catches a port that was never given.
  if (base.BindPort == 0) return Error::New("bind port is required");
  if (auto* x = dynamic_cast<const v1::XTCPVisitorConfig*>(&visitor)) {
    // An empty protocol fails as well. XTCPVisitorConfig::Complete turns it into "quic", so
    // completion has to come before this check.
    if (x->Protocol != "kcp" && x->Protocol != "quic") return Error::New("protocol should be kcp or quic");
    return {};
  }
  if (dynamic_cast<const v1::STCPVisitorConfig*>(&visitor) || dynamic_cast<const v1::SUDPVisitorConfig*>(&visitor))
    return {};
  return Error::New("unknown visitor config type");
}

std::pair<Warnings, Error> ValidateClientCommonConfig(const v1::ClientCommonConfig& c) {
  Warnings warnings;
  // Returns at once with this single error, before anything is gathered. The feature gates must
  // therefore be set before validation starts.
  if (!c.VirtualNet.Address.empty() && !featuregate::Enabled(featuregate::kVirtualNet)) {
    return {warnings,
            Error::New("VirtualNet feature is not enabled; enable it by setting the appropriate feature gate flag")};
  }

  std::vector<std::string> errs;
  // Takes the result of a helper and keeps its text only if it is an error, so a success adds no
  // empty line to the joined message.
  auto add = [&](const Error& e) {
    if (e) errs.push_back(e.text());
  };

  if (!Contains(kSupportedAuthMethods, c.Auth.Method))
    errs.push_back("invalid auth method, optional values are " + v1::FormatList(kSupportedAuthMethods));
  for (const auto& scope : c.Auth.AdditionalScopes) {
    if (!Contains(kSupportedAuthScopes, scope)) {
      errs.push_back("invalid auth additional scopes, optional values are " + v1::FormatList(kSupportedAuthScopes));
      // The message does not name the scope, so one is enough however many are wrong.
      break;
    }
  }
  if (!c.Auth.Token.empty() && c.Auth.TokenSource) errs.push_back("cannot specify both auth.token and auth.tokenSource");
  if (c.Auth.TokenSource) {
    // Checks only the description; the token file is not opened here, so a missing file shows up
    // when the source is resolved.
    if (auto err = v1::ValidateValueSource(c.Auth.TokenSource)) errs.push_back("invalid auth.tokenSource: " + err.text());
  }
  if (!Contains(kSupportedLogLevels, c.Log.Level))
    errs.push_back("invalid log level, optional values are " + v1::FormatList(kSupportedLogLevels));
  add(ValidateWebServerConfig(c.WebServer));

  const auto& t = c.Transport;
  // Compared only when both are positive, so zero or a negative value in either one switches the
  // check off. Timeout 10 with interval 30 fails; equal values pass.
  if (t.HeartbeatTimeout > 0 && t.HeartbeatInterval > 0 && t.HeartbeatTimeout < t.HeartbeatInterval)
    errs.push_back("invalid transport.heartbeatTimeout, heartbeat timeout should not less than heartbeat interval");

  // An unset Enable counts as true, so the warnings appear only when TLS was switched off
  // explicitly. They do not make the configuration fail.
  if (!t.TLS.Enable.value_or(true)) {
    auto warn = [&](const std::string& file, std::string_view key) {
      if (!file.empty()) warnings.push_back(std::string(key) + " is invalid when transport.tls.enable is false");
    };
    warn(t.TLS.CertFile, "transport.tls.certFile");
    warn(t.TLS.KeyFile, "transport.tls.keyFile");
    warn(t.TLS.TrustedCaFile, "transport.tls.trustedCaFile");
  }

  if (!Contains(kSupportedTransportProtocols, t.Protocol))
    errs.push_back("invalid transport.protocol, optional values are " + v1::FormatList(kSupportedTransportProtocols));

  for (const auto& include : c.IncludeConfigFiles) {
    std::error_code ec;
    // Only the directory part is looked up, not the file itself: "conf/a.toml" leads to "conf". A
    // relative path is resolved against the current working directory, so the result depends on
    // where the client was started.
    auto abs = std::filesystem::absolute(DirOf(include), ec);
    if (ec) {
      errs.push_back("include: parse directory of " + include + " failed: " + ec.message());
      // Without an absolute path there is nothing to look up; the remaining includes are still
      // checked.
      continue;
    }
    if (!std::filesystem::exists(abs, ec)) errs.push_back("include: directory of " + include + " not exist");
  }
  return {warnings, JoinErrors(errs)};
}

// Warnings are returned on every path, also beside an error, so the caller can show them in either
// case.
std::pair<Warnings, Error> ValidateAllClientConfig(const v1::ClientCommonConfig* common,
                                                   const ProxyList& proxies,
                                                   const VisitorList& visitors) {
  Warnings warnings;
  // A null common skips these checks, so proxies and visitors can be validated alone.
  if (common) {
    auto [w, err] = ValidateClientCommonConfig(*common);
    warnings = std::move(w);
    if (err) return {warnings, err};
  }
  for (const auto& p : proxies) {
    // An entry without a record has no name to report, and the dereference on the next line needs
    // one.
    if (!p) return {warnings, Error::New("proxy : type is required")};
    // The proxy's name goes in front of the text, and err is also handed on as the cause. Later
    // proxies and all visitors stay unchecked after a failure.
    if (auto err = ValidateProxyConfigurerForClient(*p))
      return {warnings, Error::WithCause("proxy " + p->GetBaseConfig().Name + ": " + err.text(), err)};
  }
  for (const auto& v : visitors) {
    if (!v) return {warnings, Error::New("visitor : type is required")};
    if (auto err = ValidateVisitorConfigurer(*v))
      return {warnings, Error::WithCause("visitor " + v->GetBaseConfig().Name + ": " + err.text(), err)};
  }
  return {warnings, {}};
}

}  // namespace brindlow::config::validation
