/*
 * Decodes, copies and writes the plugin part of a visitor. As with visitors, the "type" key
 * selects the options class and the whole value is then decoded into a fresh object of it. The
 * difference lies in absence: a null value is valid here and means that the visitor has no plugin.
 */
#include "config/v1/visitor_plugin.h"

#include "config/v1/secrets.h"
#include "config/v1/typed_decode.h"

namespace brindlow::config::v1 {

std::shared_ptr<VisitorPluginOptions> VirtualNetVisitorPluginOptions::Clone() const {
  return detail::CloneAs<VisitorPluginOptions>(*this);
}
void VirtualNetVisitorPluginOptions::EncodeJSON(json::Writer& w) const { detail::EncodeAs(w, *this); }
// The qualifier selects the free function; the bare name would find this member.
void VirtualNetVisitorPluginOptions::MaskSecrets() { v1::MaskSecrets(*this); }
Error VirtualNetVisitorPluginOptions::DecodeJSON(const json::Value& v, const json::DecodeOptions& opts) {
  return detail::DecodeAs(v, *this, opts);
}

// A null result means the kind is unknown; ReadJSON turns it into an error that names the type.
std::shared_ptr<VisitorPluginOptions> NewVisitorPluginOptionsByType(std::string_view type) {
  if (type == kVisitorPluginVirtualNet) {
    auto p = std::make_shared<VirtualNetVisitorPluginOptions>();
    p->Type = std::string(type);
    return p;
  }
  return nullptr;
}

// Cloning keeps copies independent, so completing or masking one visitor leaves the plugin of its
// copy unchanged.
TypedVisitorPluginOptions::TypedVisitorPluginOptions(const TypedVisitorPluginOptions& o)
    : Type(o.Type), VisitorPluginOptions(o.VisitorPluginOptions ? o.VisitorPluginOptions->Clone() : nullptr) {}

TypedVisitorPluginOptions& TypedVisitorPluginOptions::operator=(const TypedVisitorPluginOptions& o) {
  if (this != &o) {
    Type = o.Type;
    VisitorPluginOptions = o.VisitorPluginOptions ? o.VisitorPluginOptions->Clone() : nullptr;
  }
  return *this;
}

void WriteJSON(json::Writer& w, const TypedVisitorPluginOptions& p) {
  if (!p.VisitorPluginOptions) {
    w.Null();
    return;
  }
  p.VisitorPluginOptions->EncodeJSON(w);
}

Error ReadJSON(const json::Value& v, TypedVisitorPluginOptions& p, json::DecodeState& st) {
  // Clearing first means that null, or any error below, leaves no plugin behind from an earlier
  // value.
  p.Type.clear();
  p.VisitorPluginOptions.reset();
  if (v.is_null()) return {};
  std::string type;
  if (auto err = detail::DecodeType(v, "v1.TypedVisitorPluginOptions", type, st)) return err;
  // An object without a usable "type" gets a message of its own; otherwise it would be reported as
  // unknown with a blank name.
  if (type.empty()) return Error::New("visitor plugin type is empty");
  auto options = NewVisitorPluginOptionsByType(type);
  if (!options) return Error::New("unknown visitor plugin type: " + type);
  if (auto err = options->DecodeJSON(v, st.opts)) return Error::Wrap("unmarshal VisitorPluginOptions error", err);
  // Reached only after the options decoded in full, so Type and the pointer are set together.
  p.Type = std::move(type);
  p.VisitorPluginOptions = std::move(options);
  return {};
}

}  // namespace brindlow::config::v1
