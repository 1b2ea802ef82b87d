// The desktop's update check and installation: its update settings, the check the
// page shows, and the whole installation (pre-flight, check, download, unpack,
// helper start). Blocking: run on the blocking pool.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "update/update.h"

namespace brindlow::desktop::update {

// The built-in key decoded: "decode update public key: ..." or "update public key is invalid".
brindlow::Result<std::vector<unsigned char>> decodeDesktopUpdateKey();

// The desktop manifest address on the release host, the running platform, the
// built-in key, 512 MiB at most; `extra_ca_file` (may be empty) is trusted beside
// the system roots.
brindlow::Result<brindlow::update::Options> desktopUpdateOptions(const std::string& current_version,
                                                                 const std::string& extra_ca_file = "");

// Where the installation takes place: the running program and its process id.
struct InstallTarget {
  std::string executable;
  pid_t pid = 0;
};

// Pre-flight, check, download and verification, unpacking and the helper start,
// reporting progress lines; the caller quits on success. `version_label` turns a
// version into the label shown to the user.
Error RunDesktopUpdate(const ContextPtr& ctx, const Executor& wake, brindlow::update::Options options,
                       const InstallTarget& target, const std::function<void(const std::string&)>& progress,
                       const std::function<std::string(const std::string&)>& version_label);

}  // namespace brindlow::desktop::update
