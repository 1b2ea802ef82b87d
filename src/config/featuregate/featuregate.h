// Named feature switches, process-wide. Known features carry a default; texts
// may switch them (and the switch stays for texts validated later).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::config::featuregate {

using Feature = std::string;

inline constexpr std::string_view kStageAlpha = "ALPHA";
inline constexpr std::string_view kStageBeta = "BETA";
inline constexpr std::string_view kStageGA = "";

inline const Feature kVirtualNet = "VirtualNet";

struct FeatureSpec {
  bool Default = false;
  bool LockToDefault = false;
  std::string Stage;
};

class FeatureGate {
 public:
  using Known = std::map<Feature, FeatureSpec>;
  using Values = std::map<Feature, bool>;

  explicit FeatureGate(Known known);

  // The set value, else the feature's default, else false for an unknown name.
  bool Enabled(std::string_view name) const;
  // Applies all values or none.
  Error SetFromMap(const std::map<std::string, bool>& values);
  // The set values as sorted "name=true" pairs joined by ",".
  std::string String() const;

 private:
  std::mutex mu_;
  // Replaced whole under mu_, read without it.
  std::atomic<std::shared_ptr<const Known>> known_;
  std::atomic<std::shared_ptr<const Values>> enabled_;
};

// The features this program knows.
FeatureGate::Known DefaultFeatures();

// The process-wide gate.
FeatureGate& DefaultFeatureGate();

inline bool Enabled(std::string_view name) { return DefaultFeatureGate().Enabled(name); }

}  // namespace brindlow::config::featuregate
