// Page bindings: a page function called with its arguments as a JSON array, whose
// promise resolves with a JSON value or rejects with an error text.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace brindlow::desktop {

struct BindingResult {
  bool ok = true;
  std::string json = "null";  // the resolved value, or the rejection text as a JSON string

  static BindingResult Resolve(std::string value) { return {true, std::move(value)}; }
  static BindingResult Reject(std::string_view text);
};

using BindingHandler = std::function<BindingResult(const std::string& argsJson)>;

inline constexpr std::string_view kArgumentsMismatch = "function arguments mismatch";

namespace detail {

// Parses the argument array; rejects a text that is not an array of `want` values.
Result<json::Value> parseBindingArgs(const std::string& argsJson, std::size_t want);

template <class R>
BindingResult toBindingResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Error>) {
    return r ? BindingResult::Reject(r.text()) : BindingResult{};
  } else {
    return BindingResult::Resolve(json::Marshal(r));
  }
}

}  // namespace detail

// Wraps fn(Args...) as a binding: each JSON argument is decoded into the parameter at
// its position. A result of void resolves with null, an Error resolves with null or
// rejects with its text, any other value resolves with its JSON text.
template <class... Args, class F>
BindingHandler MakeBinding(F fn) {
  return [fn = std::move(fn)](const std::string& argsJson) -> BindingResult {
    auto args = detail::parseBindingArgs(argsJson, sizeof...(Args));
    if (!args) return BindingResult::Reject(args.error().text());
    std::tuple<std::remove_cvref_t<Args>...> values;
    Error err;
    std::size_t i = 0;
    std::apply(
        [&](auto&... v) {
          ((err ? void() : void(err = json::FromValue((*args)[i++], v))), ...);
        },
        values);
    if (err) return BindingResult::Reject(err.text());
    using R = decltype(std::apply(fn, values));
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, values);
      return BindingResult{};
    } else {
      return detail::toBindingResult(std::apply(fn, values));
    }
  };
}

}  // namespace brindlow::desktop
