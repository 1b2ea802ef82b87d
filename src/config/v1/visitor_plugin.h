// Options of the built-in handlers a visitor can use instead of a local listener.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"

namespace brindlow::config::v1 {

inline constexpr std::string_view kVisitorPluginVirtualNet = "virtual_net";

class VisitorPluginOptions {
 public:
  virtual ~VisitorPluginOptions() = default;
  virtual void Complete() {}
  virtual std::shared_ptr<VisitorPluginOptions> Clone() const = 0;
  virtual void EncodeJSON(json::Writer& w) const = 0;
  virtual Error DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) = 0;
  // Masks the values its field table marks as secret.
  virtual void MaskSecrets() = 0;
};

struct VirtualNetVisitorPluginOptions : VisitorPluginOptions {
  std::string Type;
  std::string DestinationIP;

  std::shared_ptr<VisitorPluginOptions> Clone() const override;
  void EncodeJSON(json::Writer& w) const override;
  Error DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) override;
  void MaskSecrets() override;
};

// A new zeroed options record for a visitor plugin kind; nothing for an unknown kind.
std::shared_ptr<VisitorPluginOptions> NewVisitorPluginOptionsByType(std::string_view type);

// The plugin of a visitor (none when absent). Copies are deep.
struct TypedVisitorPluginOptions {
  std::string Type;
  std::shared_ptr<v1::VisitorPluginOptions> VisitorPluginOptions;

  TypedVisitorPluginOptions() = default;
  TypedVisitorPluginOptions(const TypedVisitorPluginOptions& o);
  TypedVisitorPluginOptions& operator=(const TypedVisitorPluginOptions& o);
  TypedVisitorPluginOptions(TypedVisitorPluginOptions&&) = default;
  TypedVisitorPluginOptions& operator=(TypedVisitorPluginOptions&&) = default;

  bool has_value() const { return VisitorPluginOptions != nullptr; }
  void MaskSecrets() {
    if (VisitorPluginOptions) VisitorPluginOptions->MaskSecrets();
  }
};

void WriteJSON(json::Writer& w, const TypedVisitorPluginOptions& p);
Error ReadJSON(const json::Value& v, TypedVisitorPluginOptions& p, json::DecodeState& st);
inline bool IsEmptyJSON(const TypedVisitorPluginOptions& p) { return !p.has_value(); }

}  // namespace brindlow::config::v1

template <>
struct brindlow::json::Record<brindlow::config::v1::VirtualNetVisitorPluginOptions> {
  static constexpr std::string_view name = "VirtualNetVisitorPluginOptions";
  static constexpr std::string_view type_name = "v1.VirtualNetVisitorPluginOptions";
  static constexpr auto fields =
      std::make_tuple(field("type", &config::v1::VirtualNetVisitorPluginOptions::Type),
                      field("destinationIP", &config::v1::VirtualNetVisitorPluginOptions::DestinationIP));
};
