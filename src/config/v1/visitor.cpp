/*
 * Creates, decodes, completes, copies and writes visitor records. ReadJSON looks at the "type"
 * key, has the factory make the record of that kind, then lets that record decode the same JSON
 * value again in full. Complete runs afterwards and fills defaults and user prefixes into the
 * decoded record. TypedVisitorConfig holds the record through a base pointer and clones it on
 * copy, so two entries made by copying share no record.
 */
#include "config/v1/visitor.h"

#include "config/v1/secrets.h"
#include "config/v1/typed_decode.h"

namespace brindlow::config::v1 {

// Run it once per record, since a second call would add the prefix again. With User "alice", Name
// "db" becomes "alice.db"; ServerName "db" becomes "bob.db" if ServerUser is "bob", else
// "alice.db".
std::string VisitorBaseConfig::CompleteBase(const ClientCommonConfig& common) {
  std::string prefix = common.User.empty() ? std::string() : common.User + ".";
  if (BindAddr.empty()) BindAddr = "127.0.0.1";
  Name = prefix + Name;
  // A proxy of another user is named with that user; otherwise it is one of ours.
  if (!ServerUser.empty()) {
    ServerName = ServerUser + "." + ServerName;
  } else {
    ServerName = prefix + ServerName;
  }
  return prefix;
}

void XTCPVisitorConfig::Complete(const ClientCommonConfig& common) {
  std::string prefix = CompleteBase(common);
  if (Protocol.empty()) Protocol = "quic";
  // Zero means "not set" for these numbers, so a 0 written in the configuration also turns into
  // the default.
  if (MaxRetriesAnHour == 0) MaxRetriesAnHour = 8;
  if (MinRetryInterval == 0) MinRetryInterval = 90;
  if (FallbackTimeoutMs == 0) FallbackTimeoutMs = 1000;
  // Names another visitor of the same user, so it takes the prefix that visitor's own Name gets;
  // an empty value stays empty and means no fallback name.
  if (!FallbackTo.empty()) FallbackTo = prefix + FallbackTo;
}

// Inside these bodies *this has the concrete type T, so the templates work on T's own field table.
// The v1:: before MaskSecrets is needed because the member of that name hides the free function.
#define BRINDLOW_DEFINE_VISITOR_CODEC(T)                                                                      \
  std::shared_ptr<VisitorConfigurer> T::Clone() const { return detail::CloneAs<VisitorConfigurer>(*this); } \
  void T::EncodeJSON(json::Writer& w) const { detail::EncodeAs(w, *this); }                                \
  void T::MaskSecrets() { v1::MaskSecrets(*this); }                                                        \
  Error T::DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) { return detail::DecodeAs(v, *this, opts); }

BRINDLOW_DEFINE_VISITOR_CODEC(STCPVisitorConfig)
BRINDLOW_DEFINE_VISITOR_CODEC(SUDPVisitorConfig)
BRINDLOW_DEFINE_VISITOR_CODEC(XTCPVisitorConfig)

#undef BRINDLOW_DEFINE_VISITOR_CODEC

namespace {

template <class T>
std::shared_ptr<VisitorConfigurer> Make(std::string_view type) {
  auto p = std::make_shared<T>();
  p->Type = std::string(type);
  return p;
}

}  // namespace

// Kind names are matched exactly, so "STCP" is unknown although the "type" key itself may be in
// any case.
std::shared_ptr<VisitorConfigurer> NewVisitorConfigurerByType(std::string_view type) {
  if (type == kVisitorTypeSTCP) return Make<STCPVisitorConfig>(type);
  if (type == kVisitorTypeXTCP) return Make<XTCPVisitorConfig>(type);
  if (type == kVisitorTypeSUDP) return Make<SUDPVisitorConfig>(type);
  return nullptr;
}

// Type is declared before the pointer and so is initialized first, while c still holds the record;
// with the members swapped, c would already be moved from.
TypedVisitorConfig::TypedVisitorConfig(std::shared_ptr<v1::VisitorConfigurer> c)
    : Type(c ? c->GetBaseConfig().Type : std::string()), VisitorConfigurer(std::move(c)) {}

TypedVisitorConfig::TypedVisitorConfig(const TypedVisitorConfig& o)
    : Type(o.Type), VisitorConfigurer(o.VisitorConfigurer ? o.VisitorConfigurer->Clone() : nullptr) {}

TypedVisitorConfig& TypedVisitorConfig::operator=(const TypedVisitorConfig& o) {
  if (this != &o) {
    Type = o.Type;
    VisitorConfigurer = o.VisitorConfigurer ? o.VisitorConfigurer->Clone() : nullptr;
  }
  return *this;
}

void WriteJSON(json::Writer& w, const TypedVisitorConfig& p) {
  if (!p.VisitorConfigurer) {
    w.Null();
    return;
  }
  p.VisitorConfigurer->EncodeJSON(w);
}

Error ReadJSON(const json::Value& v, TypedVisitorConfig& p, json::DecodeState& st) {
  // Both members are reset first and filled last, so a failed decode leaves an empty entry and not
  // the old or a half-read record.
  p.Type.clear();
  p.VisitorConfigurer.reset();
  if (v.is_null()) return Error::New("type is required");
  std::string type;
  if (auto err = detail::DecodeType(v, "v1.TypedVisitorConfig", type, st)) return err;
  auto configurer = NewVisitorConfigurerByType(type);
  // A missing "type" also ends here, as the empty string matches no kind.
  if (!configurer) return Error::New("unknown visitor type: " + type);
  if (auto err = configurer->DecodeJSON(v, st.opts)) return Error::Wrap("unmarshal VisitorConfig error", err);
  p.Type = std::move(type);
  p.VisitorConfigurer = std::move(configurer);
  return {};
}

}  // namespace brindlow::config::v1
