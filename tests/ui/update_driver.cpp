// The desktop's controller and production runtime without a window, for the browser
// test of the update dialog: the page's binding calls arrive as lines on standard
// input, every state the controller publishes leaves as one JSON line on standard
// output ("state " + JSON), and "applied" is printed when an installation has
// finished (the program then ends, as the desktop quits for its update helper).
//
//   ui_update_driver MANIFEST_URL CA_FILE PUBLIC_KEY_BASE64 CURRENT_VERSION TARGET
//
// The update reads MANIFEST_URL (trusting CA_FILE), checks signatures with the key and
// replaces TARGET (a copy of the real program, whose helper mode does the swap) on
// behalf of this process.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/runtime.h"
#include "base/time.h"
#include "desktop/controller.h"
#include "desktop/shared_runtime.h"
#include "net/http/client.h"
#include "update/key.h"
#include "update/platform.h"

namespace {

using namespace brindlow;

// Nothing is remembered: the test is about the update.
class NoStore final : public desktop::credentialStore {
 public:
  Result<desktop::credentials> Load() override { return Error::New("secret not found in keyring"); }
  Error Save(const desktop::credentials&) override { return {}; }
  Error Delete() override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: ui_update_driver MANIFEST_URL CA_FILE PUBLIC_KEY_BASE64 CURRENT_VERSION TARGET\n";
    return 2;
  }
  const std::string manifest_url = argv[1], ca_file = argv[2], key_text = argv[3], current = argv[4],
                    target = argv[5];
  desktop::sharedUpdateSettings settings;
  settings.options = [=]() -> Result<update::Options> {
    auto key = update::DecodeUpdateKey(key_text);
    if (!key) return key.error();
    auto roots = net::http::LoadPemFile(ca_file);
    if (!roots) return roots.error();
    update::Options o;
    o.ManifestURL = manifest_url;
    o.CurrentVersion = current;
    const auto platform = update::RunningPlatform();
    o.OS = platform.os;
    o.Arch = platform.arch;
    o.PublicKey = std::move(*key);
    o.MaxDownloadSize = update::kDefaultMaxDownloadSize;
    o.Sources = update::ReleaseSources{"release.invalid", "none", {}};
    o.HTTPClient = update::HTTPClient{std::move(*roots), std::nullopt, {}};
    return o;
  };
  settings.target = [target]() -> Result<desktop::update::InstallTarget> {
    return desktop::update::InstallTarget{target, ::getpid()};
  };

  std::mutex out_mu;
  auto say = [&out_mu](const std::string& line) {
    std::lock_guard lock(out_mu);
    std::cout << line << std::endl;
  };
  NetRuntime net;
  auto runtime = std::make_shared<desktop::sharedRuntime>(net, sub::DesktopRunOptions{}, std::move(settings));
  auto ctl = desktop::controller::New(runtime, std::make_shared<NoStore>(),
                                      [&say](const desktop::viewState& s) { say("state " + json::Marshal(s)); }, net);
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool applied = false, input_closed = false;
  ctl->SetOnApplied([&] {
    std::lock_guard lock(done_mu);
    applied = true;
    done_cv.notify_all();
  });
  ctl->StartUpdateWatch(SystemClock());

  // Binding calls, one name a line, read on a thread of their own so that the end of
  // an installation ends the program even while input stays open.
  std::thread reader([&] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "desktopProbe") ctl->Probe(true);
      if (line == "desktopUpdateNow") ctl->UpdateNow();
      if (line == "desktopDismissUpdate") ctl->DismissUpdate();
    }
    std::lock_guard lock(done_mu);
    input_closed = true;
    done_cv.notify_all();
  });
  {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return applied || input_closed; });
  }
  ctl->Close();
  if (applied) say("applied");
  // The reader may still wait for input that never comes: end without joining it.
  reader.detach();
  std::cout.flush();
  std::_Exit(applied ? 0 : 1);
}
