/*
 * Checks the argument text of page calls and turns rejection texts into JSON strings.
 */
#include "desktop/binding.h"

namespace brindlow::desktop {

BindingResult BindingResult::Reject(std::string_view text) {
  std::string quoted;
  json::AppendQuoted(quoted, text);
  return {false, std::move(quoted)};
}

namespace detail {

Result<json::Value> ParseBindingArgs(const std::string& argsJson, std::size_t want) {
  // An empty text counts as an empty array, which fits bindings without parameters.
  auto v = json::Parse(argsJson.empty() ? "[]" : argsJson);
  if (!v) return v.error();
  if (!v->is_array() || v->size() != want) return Error::New(std::string(kArgumentsMismatch));
  return std::move(*v);
}

}  // namespace detail
}  // namespace brindlow::desktop
