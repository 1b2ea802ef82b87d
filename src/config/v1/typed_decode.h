// Shared steps of the typed decoders (proxies, visitors and their plugins): read the
// "type" key of an entry, and decode a whole entry into the record of that kind.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"

namespace brindlow::config::v1::detail {

// Reads the "type" key of an entry (matched without regard to case; other keys ignored).
// A value that is not an object fails naming the wrapper type at the decoder's position.
Error DecodeType(const json::Value& v, std::string_view wrapper_type, std::string& type, json::DecodeState& st);

// Implements Clone/EncodeJSON/DecodeJSON of a polymorphic record through its field table.
template <class Base, class T>
std::shared_ptr<Base> CloneAs(const T& self) {
  return std::make_shared<T>(self);
}
template <class T>
void EncodeAs(json::Writer& w, const T& self) {
  json::Write(w, self);
}
template <class T>
Error DecodeAs(const json::Value& v, T& self, const json::DecodeOptions& opts) {
  return json::FromValue(v, self, opts);
}

}  // namespace brindlow::config::v1::detail

