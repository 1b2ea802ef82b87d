#include "config/service_config.h"

#include <cstdio>

#include "config/featuregate/featuregate.h"
#include "config/load.h"
#include "config/v1/format.h"

namespace brindlow::config {

v1::ClientConfig serviceConfig::ToClientConfig() const {
  v1::ClientConfig out;
  static_cast<v1::ClientCommonConfig&>(out) = cfg;
  for (const auto& p : proxyCfgs) out.Proxies.emplace_back(p ? p->Clone() : nullptr);
  for (const auto& v : visitorCfgs) out.Visitors.emplace_back(v ? v->Clone() : nullptr);
  return out;
}

Result<parsedClient> parseClientContent(std::string_view content) {
  v1::ClientConfig all;
  if (auto err = LoadConfigure(content, all, /*strict=*/true))
    return Error::Wrap("bootstrap configuration parsing failed", err);
  if (!all.IncludeConfigFiles.empty()) return Error::New("bootstrap configuration must not contain includes");
  if (auto err = all.Complete()) return Error::Wrap("bootstrap configuration completion failed", err);

  parsedClient out;
  for (auto& p : all.Proxies) {
    p.Complete(all.User);
    out.proxyCfgs.push_back(std::move(p.ProxyConfigurer));
  }
  for (auto& v : all.Visitors) {
    v.Complete(all);
    out.visitorCfgs.push_back(std::move(v.VisitorConfigurer));
  }
  all.Proxies.clear();
  all.Visitors.clear();
  out.cfg = std::move(static_cast<v1::ClientCommonConfig&>(all));
  return out;
}

Error validateClient(const v1::ClientCommonConfig* common, const validation::ProxyList& proxies,
                     const validation::VisitorList& visitors) {
  if (common == nullptr) return Error::New("ryxc client configuration is missing");
  if (!common->FeatureGates.empty()) {
    if (auto err = featuregate::DefaultFeatureGate().SetFromMap(common->FeatureGates)) return err;
  }
  auto [warnings, err] = validation::ValidateAllClientConfig(common, proxies, visitors);
  if (!warnings.empty()) {
    std::string line = "WARNING: " + v1::JoinLines(warnings) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return err;
}

Result<std::vector<serviceConfig>> serviceConfigsFromContents(const std::vector<std::string>& contents) {
  if (contents.empty()) return Error::New("bootstrap configuration is missing");
  std::vector<serviceConfig> out;
  out.reserve(contents.size());
  for (const auto& content : contents) {
    auto parsed = parseClientContent(content);
    if (!parsed) return parsed.error();
    out.push_back(serviceConfig{std::move(parsed->cfg), std::move(parsed->proxyCfgs), std::move(parsed->visitorCfgs)});
  }
  for (const auto& node : out) {
    if (auto err = validateClient(&node.cfg, node.proxyCfgs, node.visitorCfgs)) return err;
  }
  return out;
}

}  // namespace brindlow::config
