// Turns the built-in page into the text the web view loads.
#pragma once

#include <string>
#include <string_view>

namespace brindlow::desktop {

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Escapes & ' < > " as HTML entities.
std::string HTMLEscape(std::string_view s);
// Replaces every "BRAND_DATA" by a PNG data address of png and every "APP_VERSION"
// by the escaped version label.
std::string PreparePage(std::string_view html, std::string_view png, std::string_view versionLabel);

}  // namespace brindlow::desktop
