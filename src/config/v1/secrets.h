// Masking of secret settings before they are shown, driven by the flags of the field
// tables (config/v1/field_flags.h): a value is masked because its field says so, not
// because a list kept beside the records names it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/v1/field_flags.h"
#include "config/v1/proxy_plugin.h"

namespace brindlow::config::v1 {

inline constexpr std::string_view kSecretMask = "******";

// Whether a header, parameter or metadata key names a secret ("Authorization",
// "client_secret", "X-Api-Key", "session-token", ...). Case does not matter.
bool LooksLikeSecretName(std::string_view name);

// Replaces a non-empty value by the mask.
void MaskValue(std::string& value);

// "scheme://user:password@host/..." keeps everything but the password.
void MaskURLPassword(std::string& url);

template <class T>
  requires json::IsRecord<T>
void MaskSecrets(T& record);

namespace detail {

// Every overload is declared before the templates that call it: the calls inside
// them are not found by argument-dependent lookup (this namespace is not the records').
template <class M>
void MaskMember(M& m, unsigned flags);

inline void MaskMember(std::map<std::string, std::string>& m, unsigned flags) {
  for (auto& [key, value] : m) {
    if ((flags & kSecret) || ((flags & kSecretByName) && LooksLikeSecretName(key))) MaskValue(value);
  }
}

inline void MaskMember(HTTPHeader& h, unsigned flags) {
  if ((flags & kSecret) || ((flags & kSecretByName) && LooksLikeSecretName(h.Name))) MaskValue(h.Value);
}

template <class M>
void MaskMember(std::optional<M>& m, unsigned flags) {
  if (m) MaskMember(*m, flags);
}

template <class M>
void MaskMember(std::vector<M>& items, unsigned flags) {
  for (auto& item : items) MaskMember(item, flags);
}

template <class M>
void MaskMember(M& m, unsigned flags) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (flags & kSecret) MaskValue(m);
    if (flags & kSecretInURL) MaskURLPassword(m);
  } else if constexpr (requires { m.MaskSecrets(); }) {
    m.MaskSecrets();  // a typed entry: the record of its kind knows its own table
  } else if constexpr (json::IsRecord<M>) {
    MaskSecrets(m);
  }
  // Numbers, flags and other scalars hold no secrets.
}

}  // namespace detail

template <class T>
  requires json::IsRecord<T>
void MaskSecrets(T& record) {
  json::ForEachField(record, [](std::string_view, unsigned flags, auto& member) { detail::MaskMember(member, flags); });
}

}  // namespace brindlow::config::v1
