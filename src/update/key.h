// The update public key as settings and files hold it: standard Base64 of the
// 32-byte Ed25519 key, white space around it ignored.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlow::update {

// "decode update public key: ..." when the text is not Base64, "update public key
// is invalid" when it does not hold exactly 32 bytes.
brindlow::Result<std::vector<unsigned char>> DecodeUpdateKey(std::string_view text);

// The key built into the program (a build setting; empty when none was given).
std::string_view BuiltInUpdateKey();

}  // namespace brindlow::update
