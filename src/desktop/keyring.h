// The remembered account in the system's credential store (Secret Service on Linux).
#pragma once

#include <string>

#include "desktop/runtime.h"

namespace brindlow::desktop {

inline constexpr std::string_view kKeyringService = "Brindlow Desktop";
inline constexpr std::string_view kKeyringUser = "remembered-account";

// The store's own texts, kept identical on every platform.
inline constexpr std::string_view kSecretNotFound = "secret not found in keyring";
inline constexpr std::string_view kSecretTooBig = "data passed to Set was too big";

// Kind of the not-found error, so that callers need not compare texts.
inline constexpr ErrorKind kNotFoundInKeyring{"keyring-not-found"};

// Raw get/set/delete of one (service, user) secret in the system store.
Result<std::string> KeyringGet(std::string_view service, std::string_view user);
Error KeyringSet(std::string_view service, std::string_view user, std::string_view secret);
Error KeyringDelete(std::string_view service, std::string_view user);

// The one remembered-account entry, its secret the JSON text of `credentials`.
class systemCredentials final : public credentialStore {
 public:
  Result<credentials> Load() override;
  Error Save(const credentials& c) override;
  Error Delete() override;
};

}  // namespace brindlow::desktop
