// The tray icon on Linux: a StatusNotifierItem through libayatana-appindicator3,
// which falls back to an XEmbed icon where no tray host runs.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>

#include "desktop/platform/platform.h"

namespace brindlow::desktop::platform {
namespace {

constexpr int kTrayIconSize = 32;

// Built in two steps: MakeIcon must succeed before Add, which hands iconPath_ to the indicator.
// The window is held by reference and must outlive this object.
class AppIndicatorTray final : public Tray {
 public:
  AppIndicatorTray(WebWindow& window, std::function<void()> quit) : window_(window), quit_(std::move(quit)) {}

  ~AppIndicatorTray() override {
    // Each member is checked because InstallTray also destroys a half-built tray, for example one
    // with an icon file but no menu yet.
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    // The file goes first, since g_rmdir removes only an empty folder.
    if (!iconPath_.empty()) g_remove(iconPath_.c_str());
    if (!iconDir_.empty()) g_rmdir(iconDir_.c_str());
  }

  // The icon is a 32 by 32 PNG file in a private temporary folder: the indicator
  // takes icons by file name only.
  Error MakeIcon(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return Error::New("no PNG loader");
    GError* err = nullptr;
    // Closing ends the decoding, so the pixbuf is fetched only after both calls succeed; truncated
    // data can fail at either one.
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err) &&
              gdk_pixbuf_loader_close(loader, &err);
    GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    GdkPixbuf* scaled =
        pix != nullptr ? gdk_pixbuf_scale_simple(pix, kTrayIconSize, kTrayIconSize, GDK_INTERP_BILINEAR) : nullptr;
    // The loader owns pix, so it is released only now that scaled is a separate image.
    g_object_unref(loader);
    if (err != nullptr) g_error_free(err);
    if (scaled == nullptr) return Error::New("brand image is not a PNG image");

    gchar* dir = g_dir_make_tmp(".brindlow-tray-XXXXXX", nullptr);
    if (dir == nullptr) {
      g_object_unref(scaled);
      return Error::New("cannot create the icon folder");
    }
    // Recorded before the save, so that the destructor removes the folder even when writing the
    // icon fails.
    iconDir_ = dir;
    g_free(dir);
    iconPath_ = iconDir_ + "/brindlow.png";
    ok = gdk_pixbuf_save(scaled, iconPath_.c_str(), "png", nullptr, nullptr);
    g_object_unref(scaled);
    if (!ok) return Error::New("cannot write the icon");
    return {};
  }

  Error Add() {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    GtkWidget* open = gtk_menu_item_new_with_label("打开 Brindlow");
    GtkWidget* quit = gtk_menu_item_new_with_label("退出");
    // The plus turns the captureless lambda into a plain function pointer, which G_CALLBACK can
    // cast; the tray itself arrives as the user data.
    g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       static_cast<AppIndicatorTray*>(self)->window_.Show();
                     }),
                     this);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       auto* tray = static_cast<AppIndicatorTray*>(self);
                       // Calling an empty std::function would throw, here into GTK's C code.
                       if (tray->quit_) tray->quit_();
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
    // GTK 3 widgets start hidden, so the items would be missing from the menu without this.
    gtk_widget_show_all(menu_);

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    indicator_ = app_indicator_new("brindlow-desktop", iconPath_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return Error::New("cannot create the indicator");
    app_indicator_set_title(indicator_, "Brindlow");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // A middle click (the indicator's one direct action) opens the window.
    app_indicator_set_secondary_activate_target(indicator_, open);
    // A new indicator starts passive; activating it last means it appears with its title, menu and
    // middle-click target already set.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return {};
  }

 private:
  WebWindow& window_;
  std::function<void()> quit_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  // Both stay empty until MakeIcon has a folder, which tells the destructor whether there is
  // anything to delete.
  std::string iconDir_, iconPath_;
};

}  // namespace

// The quit callback is copied, not moved, because the tray menu and the window's Alt+F4 hook each
// keep one. Any early return destroys the tray and with it the icon files, but hooks already
// installed on the window stay connected if Add fails.
Result<std::unique_ptr<Tray>> InstallTray(WebWindow& window, std::string_view png, std::function<void()> quit) {
  auto tray = std::make_unique<AppIndicatorTray>(window, quit);
  if (Error err = tray->MakeIcon(png)) return Error::WithCause("无法创建品牌托盘图标", err);
  if (Error err = window.InstallWindowHooks(quit)) return Error::WithCause("无法安装托盘窗口回调", err);
  if (Error err = tray->Add()) return Error::WithCause("无法创建系统托盘", err);
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace brindlow::desktop::platform
