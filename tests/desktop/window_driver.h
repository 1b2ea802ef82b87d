// Drives the real program window from a test: the program runs on the test's main
// thread, the checks on a thread of their own that reaches the page through the
// window's dispatch. Used inside desktop_session.sh --x11.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "desktop/app.h"

namespace brindlow::desktop::testing {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kLimit = 20s;

// Drives the running window from a thread of its own: every page access is dispatched
// to the window's thread and waited for.
class Driver {
 public:
  Driver(platform::WebWindow& w, std::function<void()> quit) : w_(w), quit_(std::move(quit)) {}

  std::string Eval(const std::string& script) {
    auto p = std::make_shared<std::promise<Result<std::string>>>();
    auto f = p->get_future();
    w_.Dispatch([this, script, p] { w_.EvaluateForText(script, [p](Result<std::string> r) { p->set_value(r); }); });
    if (f.wait_for(kLimit) != std::future_status::ready) return "<timeout>";
    auto r = f.get();
    return r ? *r : "<error: " + r.error().text() + ">";
  }
  template <class F>
  auto OnWindow(F fn) {
    auto p = std::make_shared<std::promise<decltype(fn())>>();
    auto f = p->get_future();
    w_.Dispatch([p, fn] {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        p->set_value();
      } else {
        p->set_value(fn());
      }
    });
    f.wait_for(kLimit);
    return f.get();
  }
  // Evaluates script until it gives want (bounded); gives the last value.
  std::string WaitFor(const std::string& script, const std::string& want, std::chrono::milliseconds limit = kLimit) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      got = Eval(script);
      if (got == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }
  void Quit() { quit_(); }

 private:
  platform::WebWindow& w_;
  std::function<void()> quit_;
};

// Where a test leaves its pictures: BRINDLOW_TEST_OUTPUT_DIR, else the test's
// working folder (its folder in the build tree under ctest).
inline std::string testOutputPath(const std::string& name) {
  const char* dir = std::getenv("BRINDLOW_TEST_OUTPUT_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

// Runs the program with opts. Once the page has loaded, drive runs on a thread of its
// own; the program quits when drive returns (or fails). Gives the program's exit status.
inline int RunDriven(AppOptions opts, const std::function<void(Driver&, platform::WebWindow&)>& drive) {
  std::thread driverThread;
  std::promise<void> loaded;
  opts.onStarted = [&](platform::WebWindow& w, std::function<void()> quit) {
    w.OnPageLoaded([&loaded] { loaded.set_value(); });
    driverThread = std::thread([&w, &drive, quit, f = loaded.get_future()]() mutable {
      Driver d(w, quit);
      struct Quitter {
        Driver& d;
        ~Quitter() { d.Quit(); }
      } quitter{d};
      ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready) << "page did not load";
      drive(d, w);
    });
  };
  const int status = RunDesktopApp(std::move(opts));
  if (driverThread.joinable()) driverThread.join();
  return status;
}

}  // namespace brindlow::desktop::testing
