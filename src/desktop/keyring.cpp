/*
 * Stores, reads and removes secrets through libsecret's synchronous calls, and builds the
 * remembered-account entry on top of them. Each call blocks its thread until the secret service
 * answers. The three raw functions find an entry by the same schema and service/username pair, so
 * what one stores the others can match. The credentials methods add the JSON conversion and pass
 * failures on as errors.
 */
#include "desktop/keyring.h"

#include <libsecret/secret.h>

#include <memory>

#include "base/json.h"

namespace brindlow::desktop {
namespace {

// Limits of the Windows credential manager, kept so that a secret that fits here
// also fits there.
constexpr std::size_t kMaxSecretBytes = 2560;
constexpr std::size_t kMaxServiceBytes = 512;

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.pelnore.Brindlow.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of err, which must not be null; the message is copied into the Error before the
// free.
Error FromGError(GError* err) {
  Error e = Error::New(err->message != nullptr ? err->message : "secret service error");
  g_error_free(err);
  return e;
}

Error notFound() { return Error::New(std::string(kSecretNotFound), &kNotFoundInKeyring); }

}  // namespace

Result<std::string> KeyringGet(std::string_view service, std::string_view user) {
  const std::string svc(service), usr(user);
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", svc.c_str(), "username",
                                              usr.c_str(), nullptr);
  if (err != nullptr) return FromGError(err);
  // No GError and a null result means that no entry matched, so the error has to be tested first.
  if (secret == nullptr) return notFound();
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

Error KeyringSet(std::string_view service, std::string_view user, std::string_view secret) {
  // The bounds differ: a secret of exactly 2560 bytes passes, while a service name of 512 is
  // refused and 511 is the longest accepted.
  if (secret.size() > kMaxSecretBytes || service.size() >= kMaxServiceBytes)
    return Error::New(std::string(kSecretTooBig));
  // libsecret wants null-terminated strings, which a string_view does not promise, hence the
  // copies.
  const std::string svc(service), usr(user), text(secret);
  const std::string label = "Password for '" + usr + "' on '" + svc + "'";
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                           &err, "service", svc.c_str(), "username", usr.c_str(), nullptr);
  if (err != nullptr) return FromGError(err);
  if (!ok) return Error::New("secret service refused to store the secret");
  return {};
}

Error KeyringDelete(std::string_view service, std::string_view user) {
  const std::string svc(service), usr(user);
  GError* err = nullptr;
  gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &err, "service", svc.c_str(), "username", usr.c_str(), nullptr);
  if (err != nullptr) return FromGError(err);
  if (!removed) return notFound();
  return {};
}

Result<credentials> systemCredentials::Load() {
  auto secret = KeyringGet(kKeyringService, kKeyringUser);
  if (!secret) return secret.error();
  credentials c;
  if (Error err = json::Unmarshal(*secret, c)) return err;
  return c;
}

Error systemCredentials::Save(const credentials& c) {
  return KeyringSet(kKeyringService, kKeyringUser, json::Marshal(c));
}

Error systemCredentials::Delete() {
  Error err = KeyringDelete(kKeyringService, kKeyringUser);
  // An entry that is already gone counts as deleted, so repeating the call succeeds; other errors
  // reach the caller.
  if (err.Is(kNotFoundInKeyring)) return {};
  return err;
}

}  // namespace brindlow::desktop
