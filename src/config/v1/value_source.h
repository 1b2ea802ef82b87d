// A value read from somewhere else than the configuration text (a file).
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace brindlow::config::v1 {

// Largest file a value source reads.
inline constexpr std::size_t kMaxValueSourceFileSize = 1024 * 1024;

struct FileSource {
  std::string Path;
  bool operator==(const FileSource&) const = default;
};

struct ValueSource {
  std::string Type;
  std::optional<FileSource> File;

  // Checks the source description; the file is not touched.
  Error Validate() const;
  // Validates, then reads the file; the text comes back without surrounding white space.
  Result<std::string> Resolve() const;

  bool operator==(const ValueSource&) const = default;
};

// Validation of an optional source: an absent one is an error of its own.
Error ValidateValueSource(const std::optional<ValueSource>& src);

}  // namespace brindlow::config::v1

template <>
struct brindlow::json::Record<brindlow::config::v1::FileSource> {
  static constexpr std::string_view name = "FileSource";
  static constexpr auto fields = std::make_tuple(field("path", &config::v1::FileSource::Path));
};
template <>
struct brindlow::json::Record<brindlow::config::v1::ValueSource> {
  static constexpr std::string_view name = "ValueSource";
  static constexpr auto fields = std::make_tuple(field("type", &config::v1::ValueSource::Type),
                                                 field("file", &config::v1::ValueSource::File, kOmitEmpty));
};
