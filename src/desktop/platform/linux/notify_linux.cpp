// Desktop notifications through the session bus's notification service
// (org.freedesktop.Notifications, as every Linux desktop provides).
#include <gio/gio.h>

#include "desktop/platform/platform.h"

namespace brindlow::desktop::platform {

namespace {

// The session bus, held for the life of the program: GIO keeps only a weak reference
// to it, and a connection let go right after a call would close before the call left.
GDBusConnection* SessionBus() {
  static GDBusConnection* bus = [] {
    GError* err = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    // No session bus (a bare terminal session): nobody to show anything to.
    g_clear_error(&err);
    return c;
  }();
  return bus;
}

}  // namespace

void ShowDesktopNotice(const std::string& summary, const std::string& body) {
  GDBusConnection* bus = SessionBus();
  if (bus == nullptr) return;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.pelnore.Brindlow"));
  // Fire and forget: a desktop without a notification service answers with an error
  // that changes nothing for the run.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Brindlow", 0u, "com.pelnore.Brindlow", summary.c_str(),
                                       body.c_str(), &actions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
}

}  // namespace brindlow::desktop::platform
