// The running system in the release names: "linux", and "amd64" or "arm64".
#pragma once

#include <string>

namespace brindlow::update {

struct ReleasePlatform {
  std::string os;
  std::string arch;
};

ReleasePlatform RunningPlatform();

}  // namespace brindlow::update
