// The time-bound digest that proves knowledge of the shared token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlow::auth {

// Lowercase hex MD5 of the token's bytes directly followed by the timestamp in
// decimal (no separator, no padding): 32 characters, also for an empty token.
std::string GetAuthKey(std::string_view token, std::int64_t timestamp);

}  // namespace brindlow::auth
