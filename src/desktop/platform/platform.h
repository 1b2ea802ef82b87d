// The native shell of the desktop program: a window with an embedded web view, the
// tray icon, the single-instance guard and the system browser. One backend per
// operating system implements it (linux/ uses GTK 3 and WebKitGTK).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/binding.h"

namespace brindlow::desktop::platform {

// A top-level window hosting a web view. Every method but Dispatch runs on the
// window's thread (the thread that created it).
class WebWindow {
 public:
  virtual ~WebWindow() = default;

  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetSize(int width, int height) = 0;
  // Defines the global page function `name`, returning a promise. Bind before SetHTML.
  virtual Error Bind(const std::string& name, BindingHandler handler) = 0;
  virtual void SetHTML(const std::string& html) = 0;
  // Runs task on the window's thread, after every task dispatched before it. Any thread.
  virtual void Dispatch(std::function<void()> task) = 0;
  virtual void Evaluate(const std::string& script) = 0;
  // The event loop; returns after Terminate.
  virtual void Run() = 0;
  virtual void Terminate() = 0;

  // Shows the window and brings it to the front.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool Visible() = 0;
  // Takes the path of the window manager's close button.
  virtual void SendClose() = 0;
  // Alt+F4 on the window calls quit; the close button only hides the window.
  virtual Error InstallWindowHooks(std::function<void()> quit) = 0;

  // For checks of the running window: evaluates script and hands back its result as
  // text; calls done when the page has finished loading; writes a PNG of the page.
  virtual void EvaluateForText(const std::string& script, std::function<void(Result<std::string>)> done) = 0;
  virtual void OnPageLoaded(std::function<void()> done) = 0;
  virtual void SnapshotPNG(const std::string& path, std::function<void(Error)> done) = 0;
  // Called with the address of every navigation the view refuses (it only shows the
  // program's own page).
  virtual void OnNavigationRefused(std::function<void(const std::string& uri)> fn) = 0;
};

// Creates the main window with its web view (no debug tools); an error text names
// what is missing when it cannot.
Result<std::unique_ptr<WebWindow>> CreateWebWindow();

// The tray icon with the menu "打开 Brindlow" (shows the window) and "退出" (quit).
class Tray {
 public:
  virtual ~Tray() = default;
};
Result<std::unique_ptr<Tray>> InstallTray(WebWindow& window, std::string_view png, std::function<void()> quit);

// The single-instance guard of the desktop program in this user session.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;  // releases the guard
  // Called on the window's thread when a later start asks this instance to come forward.
  virtual void OnActivate(std::function<void()> fn) = 0;
};
struct InstanceResult {
  bool acquired = false;
  std::unique_ptr<InstanceGuard> guard;  // set when acquired
};
// When another instance holds the guard, asks it to show its window and answers
// not acquired.
Result<InstanceResult> AcquireDesktopInstance();

// Opens an address in the user's default browser; failures are not reported.
void OpenExternal(const std::string& target);

// Shows a desktop notification (the desktop's notification service); without one,
// nothing is shown and nothing fails.
void ShowDesktopNotice(const std::string& summary, const std::string& body);

}  // namespace brindlow::desktop::platform
