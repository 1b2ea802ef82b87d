// Pieces of the single-instance guard on Linux: the private folder that holds its
// lock file and socket, the socket itself and the check of who is on the other end.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "desktop/platform/platform.h"

namespace brindlow::desktop::platform {

// $XDG_RUNTIME_DIR when the session has one. Otherwise a folder of our own under the
// user's cache folder, made (or tightened) to 0700 and owned by this user: the cache
// folder itself is often readable by others.
Result<std::string> DesktopRuntimeDir();

// A listening local socket at path, created under a 077 umask so that no other user
// can connect even for a moment (a chmod after bind leaves that moment).
Result<int> ListenPrivateSocket(const std::string& path);

// Whether the process on the other end of a connected local socket runs as uid.
bool PeerIsUser(int fd, uid_t uid);

// The guard with its files in dir, answering only peers that run as allowed_uid.
Result<InstanceResult> AcquireDesktopInstanceIn(const std::string& dir, uid_t allowed_uid);

}  // namespace brindlow::desktop::platform
