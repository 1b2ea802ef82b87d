// Flags of the configuration field tables beyond the JSON codec's own: which values
// are secrets. Anything that shows settings (ryxc verify --print, logs) masks by
// these flags, so a new secret field is masked by marking it where it is declared.
#pragma once

namespace brindlow::config::v1 {

// Above the codec's own flag bits, which it ignores. Plain numbers, not an enum: they
// are or-ed with the codec's flags.
inline constexpr unsigned kSecret = 1u << 16;        // the whole value; every value of a map
inline constexpr unsigned kSecretInURL = 1u << 17;   // the password of "scheme://user:password@host"
inline constexpr unsigned kSecretByName = 1u << 18;  // values of a map or header list whose key names a secret

}  // namespace brindlow::config::v1
