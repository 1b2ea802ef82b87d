// What the proxy and visitor managers share when they reconcile running entries with a
// new configuration: whether an entry changed, and how a list of names is logged.
#pragma once

#include <string>
#include <typeinfo>
#include <vector>

#include "base/json.h"

namespace brindlow::client {

// Whether two configuration records are the same, field for field: the same type and
// the same JSON form, which carries every field, list and map in a fixed order.
template <class Configurer>
bool SameConfigRecord(const Configurer& a, const Configurer& b) {
  if (typeid(a) != typeid(b)) return false;
  std::string ja, jb;
  json::Writer wa(ja), wb(jb);
  a.EncodeJSON(wa);
  b.EncodeJSON(wb);
  return ja == jb;
}

// A list of names as the log shows it: "[a b c]".
inline std::string JoinNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace brindlow::client
