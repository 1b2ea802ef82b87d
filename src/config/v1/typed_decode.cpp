/*
 * Finds the kind of a polymorphic entry before the entry itself is decoded, so that the caller can
 * create the matching record and then decode the same value into it.
 */
#include "config/v1/typed_decode.h"

#include "base/strings.h"

namespace brindlow::config::v1::detail {

Error DecodeType(const json::Value& v, std::string_view wrapper_type, std::string& type, json::DecodeState& st) {
  type.clear();
  if (!v.is_object()) return json::TypeError(v, wrapper_type, st);
  // Exact key first, then without regard to case, as for every other key.
  const json::Value* found = nullptr;
  if (auto it = v.find("type"); it != v.end()) {
    found = &*it;
  } else {
    for (auto it2 = v.begin(); it2 != v.end(); ++it2) {
      if (EqualFold(it2.key(), "type")) {
        found = &it2.value();
        break;
      }
    }
  }
  // A missing or null key is a success with type left empty; the caller decides whether that is an
  // error.
  if (found == nullptr || found->is_null()) return {};
  if (!found->is_string()) {
    st.path.emplace_back("type");
    auto err = json::TypeError(*found, "string", st);
    st.path.pop_back();
    return err;
  }
  type = found->get<std::string>();
  return {};
}

}  // namespace brindlow::config::v1::detail
