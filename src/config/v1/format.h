// Small text helpers shared by the configuration messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace brindlow::config::v1 {

using brindlow::TrimSpace;  // Go's strings.TrimSpace: Unicode white space

// A list in its default text form: elements separated by single spaces inside
// square brackets ("[token oidc]").
std::string FormatList(const std::vector<std::string>& items);
// A double-quoted text with backslash escapes, as error messages quote values.
std::string Quote(std::string_view s);

// Texts joined by line breaks (several errors reported as one).
std::string JoinLines(const std::vector<std::string>& items);

}  // namespace brindlow::config::v1
