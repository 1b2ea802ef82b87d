#include "bootstrap/redact.h"

#include "base/strings.h"

namespace brindlow::bootstrap {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kWord = "password";

// The white space of the pattern language the service's rule is written in:
// tab, newline, form feed, carriage return and space.
bool IsPatternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Length of "password<sp>*[:=]<sp>*" at `at` when a value follows it, else 0.
// Written as a single linear scan rather than a regular expression so that a
// long hostile message cannot exhaust the stack of a backtracking engine.
std::size_t KeyLengthAt(std::string_view s, std::size_t at) {
  if (s.size() - at < kWord.size() || !EqualFold(s.substr(at, kWord.size()), kWord)) return 0;
  std::size_t i = at + kWord.size();
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  if (i == s.size() || (s[i] != ':' && s[i] != '=')) return 0;
  ++i;
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  if (i == s.size() || s[i] == ',' || s[i] == ';') return 0;  // white space was consumed above
  return i - at;
}

std::string RedactAssignments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t key = KeyLengthAt(s, i);
    if (key == 0) {
      out += s[i++];
      continue;
    }
    out.append(s.substr(i, key));
    out.append(kRedacted);
    i += key;
    while (i < s.size() && !IsPatternSpace(s[i]) && s[i] != ',' && s[i] != ';') ++i;
  }
  return out;
}

}  // namespace

std::string redactMessage(std::string_view message, std::string_view password) {
  std::string text = password.empty() ? std::string(message) : ReplaceAll(message, password, kRedacted);
  return RedactAssignments(text);
}

}  // namespace brindlow::bootstrap
