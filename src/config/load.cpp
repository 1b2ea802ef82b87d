#include "config/load.h"

#include "config/v1/format.h"

namespace brindlow::config {

namespace {

std::mutex& LoaderMutex() {
  static std::mutex mu;
  return mu;
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '"' || c == '\'' || c == ' ' || c == '\t';
}

// Whether the first meaningful line reads like TOML ("key = value" or "[table]"),
// so that a text that fails everywhere is reported with the TOML reader's message.
bool LooksLikeTOML(std::string_view text) {
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = v1::TrimSpace(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      std::size_t i = line.starts_with("[[") ? 2 : 1;
      return i < line.size() && line[i] != ']' && line[i] != '[' && line.find(']') != std::string_view::npos &&
             line.find(',') == std::string_view::npos;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    for (std::size_t i = 0; i < eq; ++i) {
      if (!IsKeyChar(line[i])) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

namespace detail {
std::unique_lock<std::mutex> LockLoader() { return std::unique_lock<std::mutex>(LoaderMutex()); }
}  // namespace detail

Result<json::Value> ContentToValue(std::string_view content, bool strict) {
  auto toml = TOMLToValue(content);
  if (toml) return toml;

  std::string_view rest = content;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r' || rest.front() == '\v' || rest.front() == '\f'))
    rest.remove_prefix(1);
  if (rest.starts_with("{")) return json::Parse(content);

  auto yaml = YAMLToValue(content);
  if (!yaml) {
    if (LooksLikeTOML(content)) return toml.error();
    return yaml.error();
  }
  // A broken TOML text often still reads as YAML (one string, or a list from a
  // "[table]" line); a configuration is never that, so report what the TOML reader saw.
  if (!yaml->is_object() && !yaml->is_null() && LooksLikeTOML(content)) return toml.error();
  if (strict && yaml->is_object()) {
    for (auto it = yaml->begin(); it != yaml->end();) {
      if (it.key().starts_with(".")) {
        it = yaml->erase(it);
      } else {
        ++it;
      }
    }
  }
  return yaml;
}

}  // namespace brindlow::config
