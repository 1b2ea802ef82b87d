// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace brindlow {

// Compares ASCII letters without regard to case.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
// Removes Unicode white space (ASCII and the common non-ASCII spaces) at both ends.
std::string_view TrimSpace(std::string_view s);
// Every occurrence of `from` (not empty) replaced by `to`, left to right, without
// looking again at what was put in.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace brindlow
