#include "config/featuregate/featuregate.h"

namespace brindlow::config::featuregate {

FeatureGate::FeatureGate(Known known)
    : known_(std::make_shared<const Known>(std::move(known))), enabled_(std::make_shared<const Values>()) {}

bool FeatureGate::Enabled(std::string_view name) const {
  auto enabled = enabled_.load();
  if (auto it = enabled->find(std::string(name)); it != enabled->end()) return it->second;
  auto known = known_.load();
  if (auto it = known->find(std::string(name)); it != known->end()) return it->second.Default;
  return false;
}

Error FeatureGate::SetFromMap(const std::map<std::string, bool>& values) {
  std::lock_guard lock(mu_);
  auto known = known_.load();
  auto enabled = std::make_shared<Values>(*enabled_.load());
  for (const auto& [name, value] : values) {
    auto it = known->find(name);
    if (it == known->end()) return Error::New("unrecognized feature gate: " + name);
    const FeatureSpec& spec = it->second;
    if (spec.LockToDefault && spec.Default != value) {
      return Error::New("cannot set feature gate " + name + " to " + (value ? "true" : "false") +
                        ", feature is locked to " + (spec.Default ? "true" : "false"));
    }
    (*enabled)[name] = value;
  }
  enabled_.store(std::move(enabled));
  return {};
}

std::string FeatureGate::String() const {
  auto enabled = enabled_.load();
  std::string out;
  for (const auto& [name, value] : *enabled) {  // std::map keeps them sorted
    if (!out.empty()) out += ',';
    out += name + "=" + (value ? "true" : "false");
  }
  return out;
}

FeatureGate::Known DefaultFeatures() {
  return {{kVirtualNet, FeatureSpec{false, false, std::string(kStageAlpha)}}};
}

FeatureGate& DefaultFeatureGate() {
  static FeatureGate gate(DefaultFeatures());
  return gate;
}

}  // namespace brindlow::config::featuregate
