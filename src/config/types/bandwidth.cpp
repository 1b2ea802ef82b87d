#include "config/types/bandwidth.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "config/v1/format.h"

namespace brindlow::config::types {

namespace {

constexpr std::int64_t kMB = 1024 * 1024;
constexpr std::int64_t kKB = 1024;

// Decimal number with an optional fraction and exponent, as a float parser reads it.
bool IsDecimalSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, exp_digits = true;
    if (!exp_digits) return false;
  }
  return i == s.size();
}

Error ParseFloatError(std::string_view number, std::string_view why) {
  return Error::New("strconv.ParseFloat: parsing " + v1::Quote(number) + ": " + std::string(why));
}

}  // namespace

Error BandwidthQuantity::UnmarshalString(std::string_view text) {
  std::string_view s = v1::TrimSpace(text);
  if (s.empty()) {
    s_.clear();
    i_ = 0;
    return {};
  }
  std::int64_t unit = 0;
  if (s.ends_with("MB")) {
    unit = kMB;
  } else if (s.ends_with("KB")) {
    unit = kKB;
  } else {
    return Error::New("unit not support");
  }
  std::string number(s.substr(0, s.size() - 2));
  if (!IsDecimalSyntax(number)) return ParseFloatError(number, "invalid syntax");
  errno = 0;
  double f = std::strtod(number.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(f)) return ParseFloatError(number, "value out of range");
  double bytes = std::trunc(f * static_cast<double>(unit));
  // A rate beyond what 64 bits hold is not a rate anyone means; refuse it rather
  // than wrap around.
  if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0 || bytes < -9223372036854775808.0)
    return ParseFloatError(number, "value out of range");
  s_ = std::string(s);
  i_ = static_cast<std::int64_t>(bytes);
  return {};
}

void WriteJSON(json::Writer& w, const BandwidthQuantity& q) { w.String(q.String()); }

Error ReadJSON(const json::Value& v, BandwidthQuantity& q, json::DecodeState& st) {
  if (v.is_null()) return {};
  if (!v.is_string()) return json::TypeError(v, "types.BandwidthQuantity", st);
  return q.UnmarshalString(v.get_ref<const std::string&>());
}

}  // namespace brindlow::config::types
