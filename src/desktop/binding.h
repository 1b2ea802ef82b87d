// Page bindings: a page function called with its arguments as a JSON array, whose
// promise resolves with a JSON value or rejects with an error text. A binding may
// answer later and from another thread, so that slow work (the system keyring) never
// holds up the window's thread.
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

// Settles the page's promise; called once, from any thread.
using BindingReply = std::function<void(BindingResult)>;
// Called on the window's thread.
using BindingHandler = std::function<void(const std::string& argsJson, BindingReply reply)>;
// The completion an asynchronous operation calls with its error (none on success).
using ErrorCallback = std::function<void(Error)>;

inline constexpr std::string_view kArgumentsMismatch = "function arguments mismatch";

namespace detail {

// Parses the argument array; rejects a text that is not an array of `want` values.
Result<json::Value> ParseBindingArgs(const std::string& argsJson, std::size_t want);

template <class... Args>
Result<std::tuple<std::remove_cvref_t<Args>...>> DecodeBindingArgs(const std::string& argsJson) {
  auto args = ParseBindingArgs(argsJson, sizeof...(Args));
  if (!args) return args.error();
  std::tuple<std::remove_cvref_t<Args>...> values;
  Error err;
  std::size_t i = 0;
  std::apply([&](auto&... v) { ((err ? void() : void(err = json::FromValue((*args)[i++], v))), ...); }, values);
  if (err) return err;
  return values;
}

template <class R>
BindingResult ToBindingResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Error>) {
    return r ? BindingResult::Reject(r.text()) : BindingResult{};
  } else {
    return BindingResult::Resolve(json::Marshal(r));
  }
}

}  // namespace detail

// Wraps fn(Args...) as a binding that answers at once: each JSON argument is decoded
// into the parameter at its position. A result of void resolves with null, an Error
// resolves with null or rejects with its text, any other value resolves with its
// JSON text.
template <class... Args, class F>
BindingHandler MakeBinding(F fn) {
  return [fn = std::move(fn)](const std::string& argsJson, const BindingReply& reply) {
    auto values = detail::DecodeBindingArgs<Args...>(argsJson);
    if (!values) return reply(BindingResult::Reject(values.error().text()));
    using R = decltype(std::apply(fn, *values));
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, *values);
      reply(BindingResult{});
    } else {
      reply(detail::ToBindingResult(std::apply(fn, *values)));
    }
  };
}

// Wraps fn(Args..., ErrorCallback) as a binding that answers when fn calls back: the
// promise resolves with null, or rejects with the error's text.
template <class... Args, class F>
BindingHandler MakeAsyncBinding(F fn) {
  return [fn = std::move(fn)](const std::string& argsJson, const BindingReply& reply) {
    auto values = detail::DecodeBindingArgs<Args...>(argsJson);
    if (!values) return reply(BindingResult::Reject(values.error().text()));
    std::apply([&](auto&... v) { fn(v..., [reply](const Error& err) { reply(detail::ToBindingResult(err)); }); },
               *values);
  };
}

}  // namespace brindlow::desktop
