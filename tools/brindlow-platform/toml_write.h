// Writes a TOML table readably: texts with line breaks as multi-line strings.
#pragma once

#include <string>

#include <toml++/toml.h>

namespace brindlow::platform {

std::string FormatToml(const toml::table& table);

}  // namespace brindlow::platform
