// Re-indents compact JSON text for people, keeping key order and every byte of
// strings as they are.
#pragma once

#include <string>
#include <string_view>

namespace ryxc {

std::string IndentJSON(std::string_view compact, std::string_view indent = "  ");

}  // namespace ryxc
