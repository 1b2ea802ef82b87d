/*
 * Hands a target to its default application through GIO, unless it is invalid UTF-8 or holds a
 * NUL.
 */
#include <gio/gio.h>

#include "desktop/platform/platform.h"

namespace brindlow::desktop::platform {

void OpenExternal(const std::string& target) {
  if (!g_utf8_validate(target.c_str(), static_cast<gssize>(target.size()), nullptr)) return;
  g_app_info_launch_default_for_uri(target.c_str(), nullptr, nullptr);
}

}  // namespace brindlow::desktop::platform
