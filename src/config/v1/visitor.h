// Visitor records: local listeners that reach another client's secret proxy.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "config/v1/common.h"
#include "config/v1/proxy.h"
#include "config/v1/visitor_plugin.h"

namespace brindlow::config::v1 {

// These strings are the accepted values of the "type" key; a new kind needs a constant here, a
// record, a branch in the factory and one in the validation.
inline constexpr std::string_view kVisitorTypeSTCP = "stcp";
inline constexpr std::string_view kVisitorTypeXTCP = "xtcp";
inline constexpr std::string_view kVisitorTypeSUDP = "sudp";

struct VisitorTransport {
  bool UseEncryption = false;
  bool UseCompression = false;
};

// The settings common to all visitor kinds. Each kind inherits them next to VisitorConfigurer, so
// code that holds only the interface reaches them through GetBaseConfig.
struct VisitorBaseConfig {
  std::string Name;
  std::string Type;
  VisitorTransport Transport;
  std::string SecretKey;
  // Owner of the target proxy; when empty, CompleteBase uses the client's own user prefix for
  // ServerName.
  std::string ServerUser;
  std::string ServerName;
  std::string BindAddr;
  // Zero stands for "not set" and is refused by ValidateVisitorConfigurer.
  int BindPort = 0;
  TypedVisitorPluginOptions Plugin;

  // The completion shared by every kind; returns the name prefix it applied.
  std::string CompleteBase(const ClientCommonConfig& common);
};

// The interface through which entries are handled without knowing their kind. Being polymorphic,
// it also lets the validation find the concrete kind by dynamic_cast.
class VisitorConfigurer {
 public:
  virtual ~VisitorConfigurer() = default;
  // Changes the record in place and adds name prefixes, so it belongs after decoding and must run
  // only once.
  virtual void Complete(const ClientCommonConfig& common) = 0;
  virtual VisitorBaseConfig& GetBaseConfig() = 0;
  virtual const VisitorBaseConfig& GetBaseConfig() const = 0;

  // Returns a separate record of the same concrete kind; copying the shared_ptr would only share
  // this one.
  virtual std::shared_ptr<VisitorConfigurer> Clone() const = 0;
  virtual void EncodeJSON(json::Writer& w) const = 0;
  virtual Error DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) = 0;
  // Masks the values its field table marks as secret.
  virtual void MaskSecrets() = 0;
};

// Declares what each kind must override. GetBaseConfig can return *this because the kind derives
// from VisitorBaseConfig. The other four bodies come from the codec macro in visitor.cpp, so a new
// kind needs a line there as well or it will not link.
#define BRINDLOW_VISITOR_METHODS                                                       \
  VisitorBaseConfig& GetBaseConfig() override { return *this; }                        \
  const VisitorBaseConfig& GetBaseConfig() const override { return *this; }            \
  std::shared_ptr<VisitorConfigurer> Clone() const override;                           \
  void MaskSecrets() override;                                                         \
  void EncodeJSON(json::Writer& w) const override;                                     \
  Error DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) override;

struct STCPVisitorConfig : VisitorConfigurer, VisitorBaseConfig {
  void Complete(const ClientCommonConfig& common) override { CompleteBase(common); }
  BRINDLOW_VISITOR_METHODS
};

// Has the same fields as the STCP kind but stays a type of its own, so that the factory and
// dynamic_cast can tell the two apart.
struct SUDPVisitorConfig : VisitorConfigurer, VisitorBaseConfig {
  void Complete(const ClientCommonConfig& common) override { CompleteBase(common); }
  BRINDLOW_VISITOR_METHODS
};

// The one kind with settings beyond the common ones. The zero and empty initial values mean "not
// set"; Complete replaces those of Protocol, the two retry numbers and FallbackTimeoutMs with
// defaults.
struct XTCPVisitorConfig : VisitorConfigurer, VisitorBaseConfig {
  std::string Protocol;
  bool KeepTunnelOpen = false;
  int MaxRetriesAnHour = 0;
  int MinRetryInterval = 0;
  // Written without the user prefix in the configuration; Complete adds it.
  std::string FallbackTo;
  int FallbackTimeoutMs = 0;
  std::optional<NatTraversalConfig> NatTraversal;

  void Complete(const ClientCommonConfig& common) override;
  BRINDLOW_VISITOR_METHODS
};

#undef BRINDLOW_VISITOR_METHODS

// A new zeroed record of a visitor kind with its Type set; nothing for an unknown kind.
std::shared_ptr<VisitorConfigurer> NewVisitorConfigurerByType(std::string_view type);

// One entry of "visitors". Copies are deep.
struct TypedVisitorConfig {
  // Keep this above the pointer: the constructor reads the type out of its argument before moving
  // that argument into the next member.
  std::string Type;
  // The member has the same name as its class and hides it in this scope, hence the v1::
  // qualifier.
  std::shared_ptr<v1::VisitorConfigurer> VisitorConfigurer;

  TypedVisitorConfig() = default;
  // Shares the given record and does not clone it, so a caller that keeps its pointer still sees,
  // and can change, the same record.
  explicit TypedVisitorConfig(std::shared_ptr<v1::VisitorConfigurer> c);
  TypedVisitorConfig(const TypedVisitorConfig& o);
  TypedVisitorConfig& operator=(const TypedVisitorConfig& o);
  // The declared copy operations suppress the implicit moves; without these two lines a move would
  // fall back to a deep copy.
  TypedVisitorConfig(TypedVisitorConfig&&) = default;
  TypedVisitorConfig& operator=(TypedVisitorConfig&&) = default;

  // Needs a held record, as do both GetBaseConfig overloads: none of them tests the pointer, which
  // is null in a default-made entry. MaskSecrets does accept an empty entry.
  void Complete(const ClientCommonConfig& common) { VisitorConfigurer->Complete(common); }
  VisitorBaseConfig& GetBaseConfig() { return VisitorConfigurer->GetBaseConfig(); }
  const VisitorBaseConfig& GetBaseConfig() const { return VisitorConfigurer->GetBaseConfig(); }
  void MaskSecrets() {
    if (VisitorConfigurer) VisitorConfigurer->MaskSecrets();
  }
};

// An entry without a record is written as null, which ReadJSON refuses, so such an entry does not
// survive a round trip.
void WriteJSON(json::Writer& w, const TypedVisitorConfig& p);
Error ReadJSON(const json::Value& v, TypedVisitorConfig& p, json::DecodeState& st);

}  // namespace brindlow::config::v1

namespace brindlow::json {

#include "config/v1/record_macros.h"

BRINDLOW_V1_RECORD(VisitorTransport, O("useEncryption", VisitorTransport, UseEncryption),
                   O("useCompression", VisitorTransport, UseCompression));
// The kSecret mark on secretKey is what MaskSecrets goes by; a new sensitive field needs the same
// mark.
BRINDLOW_V1_RECORD(VisitorBaseConfig, A("name", VisitorBaseConfig, Name), A("type", VisitorBaseConfig, Type),
                   O("transport", VisitorBaseConfig, Transport), O("secretKey", VisitorBaseConfig, SecretKey, kSecret),
                   O("serverUser", VisitorBaseConfig, ServerUser), O("serverName", VisitorBaseConfig, ServerName),
                   O("bindAddr", VisitorBaseConfig, BindAddr), O("bindPort", VisitorBaseConfig, BindPort),
                   O("plugin", VisitorBaseConfig, Plugin));
// Embedding takes in the common table, so a key added to VisitorBaseConfig reaches all three kinds
// at once.
BRINDLOW_V1_RECORD(STCPVisitorConfig, embed<config::v1::VisitorBaseConfig>());
BRINDLOW_V1_RECORD(SUDPVisitorConfig, embed<config::v1::VisitorBaseConfig>());
BRINDLOW_V1_RECORD(XTCPVisitorConfig, embed<config::v1::VisitorBaseConfig>(), O("protocol", XTCPVisitorConfig, Protocol),
                   O("keepTunnelOpen", XTCPVisitorConfig, KeepTunnelOpen),
                   O("maxRetriesAnHour", XTCPVisitorConfig, MaxRetriesAnHour),
                   O("minRetryInterval", XTCPVisitorConfig, MinRetryInterval),
                   O("fallbackTo", XTCPVisitorConfig, FallbackTo),
                   O("fallbackTimeoutMs", XTCPVisitorConfig, FallbackTimeoutMs),
                   O("natTraversal", XTCPVisitorConfig, NatTraversal));

#include "config/v1/record_macros_end.h"

}  // namespace brindlow::json
