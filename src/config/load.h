// Reading configuration texts: TOML, JSON or YAML, all decoded through one JSON tree.
#pragma once

#include <mutex>
#include <string_view>

#include "base/json.h"

namespace brindlow::config {

// Largest configuration text read from a file: the most the configuration service
// delivers in one response, so a file never holds more than a node could be sent.
inline constexpr std::size_t kMaxConfigTextSize = 8u << 20;
// Deepest nesting of tables, lists and mappings accepted from a text.
inline constexpr int kMaxNesting = 1000;
// Most values a YAML text may expand to through aliases.
inline constexpr std::size_t kMaxYAMLValues = 200000;
// Most bytes of keys and scalars a YAML text may expand to through aliases. A few
// values can still be huge: one long scalar repeated by aliases stays under the
// value cap. Four times the largest text the configuration service delivers (8 MiB)
// leaves room for ordinary anchors.
inline constexpr std::size_t kMaxYAMLExpandedBytes = 32u << 20;

// The tree a text stands for:
//  - a text that reads as TOML becomes its tables as JSON;
//  - otherwise a text starting with "{" is JSON;
//  - otherwise it is YAML (anchors, aliases and "<<" merge keys resolved, scalars
//    typed as YAML resolves them). In strict mode top-level YAML keys starting
//    with "." are dropped: they only hold fragments for anchors.
Result<json::Value> ContentToValue(std::string_view content, bool strict);

// Conversions used by ContentToValue, exposed for tests.
Result<json::Value> TOMLToValue(std::string_view content);
Result<json::Value> YAMLToValue(std::string_view content);

namespace detail {
// Loads run one at a time.
std::unique_lock<std::mutex> LockLoader();
}  // namespace detail

// Decodes a text into a record; in strict mode unknown keys are errors at every level.
template <class T>
Error LoadConfigure(std::string_view content, T& target, bool strict) {
  auto lock = detail::LockLoader();
  auto tree = ContentToValue(content, strict);
  if (!tree) return tree.error();
  json::DecodeOptions opts;
  opts.strict = strict;
  return json::FromValue(*tree, target, opts);
}

}  // namespace brindlow::config
