// Keeps secrets out of texts that the configuration service sends back.
#pragma once

#include <string>
#include <string_view>

namespace brindlow::bootstrap {

// Replaces every occurrence of a non-empty password with "[redacted]", then the
// value of every "password: value" / "password=value" (any case) the same way.
std::string redactMessage(std::string_view message, std::string_view password);

}  // namespace brindlow::bootstrap
