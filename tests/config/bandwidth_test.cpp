/*
 * Checks how a bandwidth limit is read from text such as "512KB" and written back, first directly
 * and then as a field of a JSON record. Both paths expect the same byte counts, trimmed text and
 * unit error. The record and its field table exist only to give the JSON code a named field to
 * report.
 */
#include "config/types/bandwidth.h"

#include <gtest/gtest.h>

namespace brindlow::config::types {
namespace {

TEST(ConfigBandwidthQuantity, ParsesUnitsAndRejectsOthers) {
  // `bytes` and `text` are compared only when `err` is empty. Units count in 1024s, so 1.5MB is
  // 1.5 * 1048576 = 1572864. 1e15 parses as a number, but times 1048576 it is about 1.05e21,
  // beyond the 64-bit range, hence the range error.
  struct Case {
    std::string in;
    std::int64_t bytes;
    std::string text;  // stored text
    std::string err;   // expected error text, empty when valid
  } cases[] = {
      {"1.5MB", 1572864, "1.5MB", ""},
      {"512KB", 524288, "512KB", ""},
      {"  2MB\n", 2097152, "2MB", ""},
      {"0.3KB", 307, "0.3KB", ""},  // 307.2 truncated toward zero
      {"", 0, "", ""},
      {"   ", 0, "", ""},
      {"10mb", 0, "", "unit not support"},
      {"10", 0, "", "unit not support"},
      {"10GB", 0, "", "unit not support"},
      {"abcMB", 0, "", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"MB", 0, "", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.5 MB", 0, "", "strconv.ParseFloat: parsing \"1.5 \": invalid syntax"},
      {"1e400MB", 0, "", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"1e15MB", 0, "", "strconv.ParseFloat: parsing \"1e15\": value out of range"},
  };
  for (const auto& c : cases) {
    BandwidthQuantity q;
    Error err = q.UnmarshalString(c.in);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.in << ": " << err.text();
      EXPECT_EQ(q.Bytes(), c.bytes) << c.in;
      EXPECT_EQ(q.String(), c.text) << c.in;
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.text(), c.err) << c.in;
    }
  }
}

struct Holder {
  BandwidthQuantity Limit;
};

}  // namespace
}  // namespace brindlow::config::types

// The specialization has to stand outside the unnamed namespace and before the first Marshal or
// Unmarshal of Holder, which is why the namespaces are closed and reopened around it.
template <>
struct brindlow::json::Record<brindlow::config::types::Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields =
      std::make_tuple(field("limit", &config::types::Holder::Limit, kOmitEmpty));
};

namespace brindlow::config::types {
namespace {

TEST(ConfigBandwidthQuantity, JSONReadsStringsAndNullAndWritesTheText) {
  Holder h;
  ASSERT_FALSE(json::Unmarshal(R"({"limit":" 512KB "})", h));
  EXPECT_EQ(h.Limit.Bytes(), 524288);
  EXPECT_EQ(json::Marshal(h), R"({"limit":"512KB"})");

  Holder n;
  ASSERT_FALSE(json::Unmarshal(R"({"limit":null})", n));
  EXPECT_EQ(n.Limit.Bytes(), 0);
  EXPECT_EQ(json::Marshal(n), "{}");  // unset is left out

  Holder bad;
  Error err = json::Unmarshal(R"({"limit":5})", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot unmarshal number into Go struct field Holder.limit of type types.BandwidthQuantity");
  // The unit error arrives as it is, without the field path that the type mismatch above carries.
  err = json::Unmarshal(R"({"limit":"5GB"})", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unit not support");
}

}  // namespace
}  // namespace brindlow::config::types
