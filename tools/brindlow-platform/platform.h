// The platform in one object: the HTTPS configuration service on one or two
// listeners, the embedded ryxs nodes, and the watch on the accounts file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "https_server.h"
#include "sign_in_limiter.h"
#include "state_dir.h"

namespace boost::asio {
class thread_pool;
}

namespace brindlow::platform {

struct ListenAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

// "HOST:PORT", "[V6]:PORT" or "PORT" (host 127.0.0.1).
Result<ListenAddress> ParseListenAddress(std::string_view text);

struct PlatformOptions {
  StatePaths paths;
  ListenAddress listen;
  std::optional<ListenAddress> alt_listen;  // a second endpoint that accounts can announce
  int nodes = 1;
  std::chrono::seconds capability_ttl{3600};
  std::chrono::milliseconds reload_poll{1000};
  HttpLimits http;        // connections, requests and time-outs of the HTTPS service
  SignInLimits sign_in;   // failed sign-ins allowed per account and source, account, source
  std::string demo_account;                      // named in the ready line when set
  std::string releases_dir;  // served under kReleasesPath (release_files.h) when set
  std::function<void(const std::string&)> events;  // one JSON line each (stdout)
};

class Platform {
  struct Private {};

 public:
  // Loads the accounts, starts the nodes and the listeners; `hash_pool` runs the
  // password checks and must outlive the platform.
  static Result<std::unique_ptr<Platform>> Start(const Executor& ex, const ContextPtr& parent, PlatformOptions opts,
                                                 asio::thread_pool& hash_pool);
  Platform(Private, const Executor& ex, const ContextPtr& parent, PlatformOptions opts);
  ~Platform();

  // {"event":"ready",...}: see README.md.
  std::string ReadyLine() const;
  void Stop();
  Awaitable<void> Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlow::platform
