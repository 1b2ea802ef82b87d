#include "toml_write.h"

#include <sstream>

namespace brindlow::platform {

namespace {

std::string Format(const toml::table& table, toml::format_flags flags) {
  std::ostringstream out;
  out << toml::toml_formatter(table, flags);
  out << "\n";
  return out.str();
}

}  // namespace

std::string FormatToml(const toml::table& table) {
  constexpr auto base = toml::format_flags::allow_multi_line_strings | toml::format_flags::allow_unicode_strings;
  // Literal strings read best (no escapes), but the writer does not notice a text
  // that holds the literal delimiter ''' itself; such output does not parse, and
  // then the escaped basic form is used.
  std::string text = Format(table, base | toml::format_flags::allow_literal_strings);
  try {
    (void)toml::parse(text);
    return text;
  } catch (const toml::parse_error&) {
    return Format(table, base);
  }
}

}  // namespace brindlow::platform
