// The one rule that keeps the signed-in password out of every text the user sees:
// the window's log and messages, and the lines `ryxc login` prints.
#pragma once

#include <string>
#include <string_view>

namespace brindlow::desktop {

// Replaces every occurrence of secret by "[已隐藏]" when it has 3 or more characters
// (counted as code points): a shorter one would blank out ordinary words.
std::string redactSecrets(std::string_view text, std::string_view secret);

}  // namespace brindlow::desktop
