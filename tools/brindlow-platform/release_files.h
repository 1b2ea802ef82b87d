// The releases the platform publishes for the desktop's update: the files of one
// folder (made with brindlow-release), served read-only under a path laid out as the
// public release host lays out its latest release, so that the desktop finds them
// with only its release host and owner pointed at the platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlow::platform {

// The owner part of the path, and the whole path the files are served under.
inline constexpr std::string_view kReleasesOwner = "releases";
inline constexpr std::string_view kReleasesPath = "/releases/Brindlow-App/releases/latest/download/";

// The largest file served (the update refuses larger packages anyway).
inline constexpr std::size_t kMaxReleaseFile = std::size_t{512} << 20;

struct ReleaseFile {
  std::string content_type;
  std::string body;
};

// A plain file name: letters, digits, '.', '-', '_', not starting with '.'.
bool IsReleaseFileName(std::string_view name);

// The file `name` of `dir`; nothing unless the name is plain and it is a regular file
// there of at most kMaxReleaseFile bytes, reached without following a symbolic link.
std::optional<ReleaseFile> ReadReleaseFile(const std::string& dir, std::string_view name);

}  // namespace brindlow::platform
