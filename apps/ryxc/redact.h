// Masks secrets (tokens, passwords, secret keys) before settings are shown.
#pragma once

#include "config/v1/client.h"

namespace ryxc {

inline constexpr const char* kMask = "******";

void RedactSecrets(brindlow::config::v1::ClientConfig& c);

}  // namespace ryxc
