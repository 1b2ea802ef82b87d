// Release version texts: "1.4.2", "v1.4.2", "1.5.0-beta+build7".
#pragma once

#include <string>
#include <string_view>

namespace brindlow::update {

// White space trimmed and one leading "v" removed.
std::string NormalizeVersion(std::string_view version);

// Three dot-separated decimal numbers once trimmed, one leading "v" removed and
// everything from the first "+", then from the first "-", cut off.
bool isVersion(std::string_view text);

// -1, 0 or 1 over the first three numbers; suffixes play no part (1.5.0-beta
// equals 1.5.0), a part that does not start with a number counts as 0.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace brindlow::update
