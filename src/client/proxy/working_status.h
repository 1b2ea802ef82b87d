// The status of one proxy as the status monitor and the admin API see it.
#pragma once

#include <memory>
#include <string>

#include "config/v1/proxy.h"

namespace brindlow::proxy {

// Phase texts reported for a proxy.
inline constexpr const char* kProxyPhaseNew = "new";
inline constexpr const char* kProxyPhaseWaitStart = "wait start";
inline constexpr const char* kProxyPhaseStartErr = "start error";
inline constexpr const char* kProxyPhaseRunning = "running";
inline constexpr const char* kProxyPhaseCheckFailed = "check failed";
inline constexpr const char* kProxyPhaseClosed = "closed";

struct WorkingStatus {
  std::string Name;
  std::string Type;
  std::string Phase;
  std::string Err;
  std::shared_ptr<const config::v1::ProxyConfigurer> Cfg;
  std::string RemoteAddr;
};

}  // namespace brindlow::proxy
