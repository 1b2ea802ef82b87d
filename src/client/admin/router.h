// The admin server's routes: health probe, proxy status, stop, static files and, when
// enabled, the profiling endpoints; Basic authentication in front of all but the probe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "client/admin/auth.h"
#include "client/admin/message.h"
#include "client/admin/static_files.h"
#include "client/proxy/working_status.h"
#include "config/v1/common.h"

namespace brindlow::admin {

// What the routes need from the service they belong to.
struct RouterHooks {
  // The statuses of the live session's proxies; nothing without a session.
  std::function<std::optional<std::vector<proxy::WorkingStatus>>()> proxy_statuses;
  // Starts the service's graceful close; must not wait for it.
  std::function<void()> stop;
  // Put before the ":port" of tcp and udp proxies in the status.
  std::string server_addr;
};

class Router {
 public:
  Router(const config::v1::WebServerConfig& cfg, RouterHooks hooks,
         std::chrono::milliseconds auth_fail_delay = std::chrono::milliseconds(200));

  // The answer to one request. Runs on the server's executor; a failed authentication
  // is answered after the middleware's delay.
  Awaitable<AdminResponse> Handle(AdminRequest req);

 private:
  enum class Route { kStatus, kStop, kFavicon, kStatic, kRoot, kPprof };
  AdminResponse Serve(Route route, const AdminRequest& req, const std::string& path);
  AdminResponse Status();
  AdminResponse Stop();

  HTTPAuthMiddleware auth_;
  StaticFiles files_;
  bool pprof_enable_;
  RouterHooks hooks_;
};

}  // namespace brindlow::admin
