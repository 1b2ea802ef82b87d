/*
 * Turns the machine name from uname into a release name: "i686" gives "386", an unknown name
 * passes through unchanged, and a failed uname leaves linux and amd64.
 */
#include "update/platform.h"

#include <sys/utsname.h>

#include <string_view>

namespace brindlow::update {

ReleasePlatform RunningPlatform() {
  ReleasePlatform p{"linux", "amd64"};
  utsname u{};
  if (::uname(&u) != 0) return p;
  const std::string_view machine = u.machine;
  if (machine == "x86_64") p.arch = "amd64";
  else if (machine == "aarch64" || machine == "arm64") p.arch = "arm64";
  else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") p.arch = "386";
  else p.arch = std::string(machine);
  return p;
}

}  // namespace brindlow::update
