// A bandwidth rate written as text ("1.5MB", "512KB").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brindlow::config::types {

class BandwidthQuantity {
 public:
  BandwidthQuantity() = default;

  // Parses a rate. Empty text (after trimming) leaves the quantity unset.
  Error UnmarshalString(std::string_view text);
  // The text as given, trimmed.
  const std::string& String() const { return s_; }
  // Bytes per second (0 when unset).
  std::int64_t Bytes() const { return i_; }

  bool operator==(const BandwidthQuantity&) const = default;

 private:
  std::string s_;
  std::int64_t i_ = 0;
};

void WriteJSON(json::Writer& w, const BandwidthQuantity& q);
Error ReadJSON(const json::Value& v, BandwidthQuantity& q, json::DecodeState& st);
inline bool IsEmptyJSON(const BandwidthQuantity& q) { return q.String().empty(); }

}  // namespace brindlow::config::types
