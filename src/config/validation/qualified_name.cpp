// Label-key rules: an optional DNS-subdomain prefix and "/", then a short name.
#include <string>
#include <string_view>
#include <vector>

#include "config/validation/validation.h"

namespace brindlow::config::validation {

namespace {

// Applies to the part after the slash only; the prefix has the longer limit below. Both limits are
// inclusive.
constexpr std::size_t kQualifiedNameMaxLength = 63;
constexpr std::size_t kDNS1123SubdomainMaxLength = 253;

constexpr std::string_view kQualifiedNameErrMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character";
// Quoted in messages only. The matching is done by hand in MatchQualifiedName, so a change to the
// pattern must be made in both places; the same holds for the subdomain pattern and its matcher.
constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kDNS1123SubdomainErrMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
    "start and end with an alphanumeric character";
constexpr std::string_view kDNS1123SubdomainFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";

// Each example is followed by a comma and a space, the last one too, because the regex text comes
// next: 'a' and 'b' give "(e.g. 'a',  or 'b', regex used for validation is ...)".
std::string RegexError(std::string_view msg, std::string_view fmt, const std::vector<std::string_view>& examples) {
  std::string out(msg);
  if (examples.empty()) return out + " (regex used for validation is '" + std::string(fmt) + "')";
  out += " (e.g. ";
  for (std::size_t i = 0; i < examples.size(); ++i) {
    if (i > 0) out += " or ";
    out += "'" + std::string(examples[i]) + "', ";
  }
  out += "regex used for validation is '" + std::string(fmt) + "')";
  return out;
}

std::string MaxLenError(std::size_t n) { return "must be no more than " + std::to_string(n) + " characters"; }

// Plain ASCII ranges do not depend on the locale, and the bytes of non-ASCII UTF-8 characters
// fail.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool MatchQualifiedName(std::string_view s) {
  // Testing both ends first also covers one character, which is front and back at once: "a"
  // passes, "-" fails. Length is left to the caller.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Labels of [a-z0-9]([-a-z0-9]*[a-z0-9])? separated by single dots.
bool MatchDNS1123Subdomain(std::string_view s) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test must come first, as front() and back() need a character. It also refuses an
    // empty input, a leading dot, "a..b" and a trailing dot: for "a." the second label starts at
    // index 2, the end of the text, and is empty.
    if (label.empty() || !IsLowerAlnum(label.front()) || !IsLowerAlnum(label.back())) return false;
    for (char c : label) {
      if (!IsLowerAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string QualifiedNameRegexError() { return RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}); }

}  // namespace

// Returns every broken rule as a message; an empty list means the value is valid. Upper case is
// refused in the prefix but allowed in the name, so a caller that wants to ignore case lowers the
// text first.
std::vector<std::string> IsQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits at each slash and keeps empty pieces: "example.com/MyName" gives two parts, "/x" gives
  // "" and "x", and an empty value gives one empty part, so parts has at least one element.
  while (true) {
    std::size_t slash = value.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(value.substr(start));
      break;
    }
    parts.push_back(value.substr(start, slash - start));
    start = slash + 1;
  }
  std::string_view name;
  if (parts.size() == 1) {
    name = parts[0];
  } else if (parts.size() == 2) {
    std::string_view prefix = parts[0];
    name = parts[1];
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      if (prefix.size() > kDNS1123SubdomainMaxLength) errs.push_back("prefix part " + MaxLenError(kDNS1123SubdomainMaxLength));
      if (!MatchDNS1123Subdomain(prefix))
        errs.push_back("prefix part " + RegexError(kDNS1123SubdomainErrMsg, kDNS1123SubdomainFmt, {"example.com"}));
    }
  } else {
    errs.push_back("a qualified name " + QualifiedNameRegexError() +
                   " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
    // With two or more slashes it is unclear which piece is the name, so no further checks are
    // made.
    return errs;
  }
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > kQualifiedNameMaxLength) {
    errs.push_back("name part " + MaxLenError(kQualifiedNameMaxLength));
  }
  // Runs for an empty name as well, which therefore yields two messages; a name that is too long
  // but well formed yields only the length message.
  if (!MatchQualifiedName(name)) errs.push_back("name part " + QualifiedNameRegexError());
  return errs;
}

}  // namespace brindlow::config::validation
