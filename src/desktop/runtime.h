// What the desktop controller drives: the tunnel and update runtime, and the
// store of the remembered account.
#pragma once

#include <functional>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "sub/desktop_status.h"

namespace brindlow::desktop {

struct desktopUpdateInfo {
  std::string Version;  // label of the newer version; empty when there is none
  std::string Message;  // the one-line update text
};

using StatusCallback = std::function<void(const sub::DesktopStatus&)>;
using ProgressCallback = std::function<void(const std::string&)>;

class desktopRuntime {
 public:
  virtual ~desktopRuntime() = default;
  // Runs the tunnels of the account until ctx is cancelled or a fatal error. Reports
  // arrive through onStatus from the runtime's own tasks. Ending by cancellation is
  // no error.
  virtual Awaitable<Error> Run(ContextPtr ctx, std::string account, std::string password,
                               StatusCallback onStatus) = 0;
  virtual Awaitable<Result<desktopUpdateInfo>> Probe(ContextPtr ctx) = 0;
  virtual Awaitable<Error> ApplyUpdate(ContextPtr ctx, ProgressCallback progress) = 0;
};

struct credentials {
  std::string Account;
  std::string Password;
  bool operator==(const credentials&) const = default;
};

class credentialStore {
 public:
  virtual ~credentialStore() = default;
  virtual Result<credentials> Load() = 0;
  virtual Error Save(const credentials& c) = 0;
  // Succeeds when nothing was stored.
  virtual Error Delete() = 0;
};

}  // namespace brindlow::desktop

template <>
struct brindlow::json::Record<brindlow::desktop::credentials> {
  using T = brindlow::desktop::credentials;
  static constexpr std::string_view name = "credentials";
  static constexpr auto fields =
      std::make_tuple(json::field("Account", &T::Account), json::field("Password", &T::Password));
};
