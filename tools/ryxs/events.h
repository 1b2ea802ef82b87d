// The machine-readable lines ryxs prints on stdout: one when it is ready, one per
// proxy started or closed. Tests that bind port 0 learn the real ports from them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brindlow::ryxs {

// Receives each line (JSON, without the line break).
using EventSink = std::function<void(const std::string& line)>;

// {"event":"ready","bind_port":N,...}: every port actually bound, by name.
std::string ReadyEvent(const std::vector<std::pair<std::string, std::uint16_t>>& ports);
// {"event":"proxy_started","name":...,"type":...,"remote_port":N,"remote_addr":...}
std::string ProxyStartedEvent(const std::string& name, const std::string& type, int remote_port,
                              const std::string& remote_addr);
// {"event":"proxy_closed","name":...,"type":...}
std::string ProxyClosedEvent(const std::string& name, const std::string& type);

}  // namespace brindlow::ryxs
