// The local services a tunnel leads to, run inside the test process on a thread of
// their own: an echo service, a sink that answers with the SHA-256 of what it read,
// a reader of the PROXY line a peer sends first, and a listener that never answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindlow::itest {

using namespace std::chrono_literals;

enum class ServiceKind {
  kEcho,        // writes back every byte it reads
  kDigestSink,  // reads an 8-byte big-endian length, then that many bytes; answers their 32-byte SHA-256
  kProxyLine,   // records the first line (a PROXY v1 header sent by haproxy), then echoes
  kHttpLabel,   // answers one HTTP request with "<label> <Host header>" and closes
  kSilent,      // reads and drops everything, never writes: a server that does not answer
};

class LocalService {
 public:
  explicit LocalService(ServiceKind kind, std::string label = "");
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far and connections open now.
  std::size_t Accepted() const;
  std::size_t Open() const;
  // Waits until exactly `n` connections are open.
  bool WaitOpen(std::size_t n, std::chrono::milliseconds limit = 20s);
  // Waits until `n` connections have been accepted.
  bool WaitAccepted(std::size_t n, std::chrono::milliseconds limit = 20s);
  // The first lines recorded (kProxyLine), in order of arrival.
  std::vector<std::string> ProxyLines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace brindlow::itest
