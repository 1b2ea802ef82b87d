// A blocking loopback TCP connection for the user's side of a tunnel, with time-outs
// on every operation so that a broken tunnel fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brindlow::itest {

using namespace std::chrono_literals;

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;

  // Connects to 127.0.0.1:port from `from_ip` (any 127.x address); nothing on failure.
  static std::optional<Socket> Connect(std::uint16_t port, const std::string& from_ip = "127.0.0.1",
                                       std::chrono::milliseconds timeout = 10s);

  bool SendAll(const void* data, std::size_t size);
  bool SendAll(const std::string& s) { return SendAll(s.data(), s.size()); }
  // Exactly `size` bytes, or nothing when the peer closed, failed or was silent for `timeout`.
  std::optional<std::string> ReadExact(std::size_t size);
  // Everything until the peer ends the stream (at most `max` bytes); nothing on a
  // failure or time-out before the end.
  std::optional<std::string> ReadToEnd(std::size_t max = 1 << 20);
  // One line ending in CRLF, without it, read byte by byte (for an HTTP head).
  std::optional<std::string> ReadLine(std::size_t max = 8192);
  // True when the peer ends the connection (end of stream or reset) before `limit`;
  // bytes still arriving are discarded.
  bool WaitClosed(std::chrono::milliseconds limit);
  void SetTimeout(std::chrono::milliseconds t);
  std::uint16_t LocalPort() const;
  int fd() const { return fd_; }
  void Close();

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Sends `payload` and reads it back through an echo service; a text saying what went
// wrong, or "" when the echo came back intact.
std::string EchoRoundTrip(Socket& s, const std::string& payload);

// Connects and checks one echo round trip, retrying until `limit`: the way to wait
// until a new tunnel carries traffic.
bool WaitEcho(std::uint16_t port, std::chrono::milliseconds limit = 20s);

// The body of the answer to GET / with this Host header, sent to 127.0.0.1:port (an
// HTTP router); the status line alone when it is not 200, or what went wrong.
std::string GetThrough(std::uint16_t port, const std::string& host);

// A loopback port that was free a moment ago (bound and released), for programs that
// need their port in a configuration file.
std::uint16_t FreePort();
// The same for a UDP port.
std::uint16_t FreeUdpPort();

// A loopback TCP port that refuses connections for as long as the object lives: it is
// bound (so no other program can take it) but never listens. For "nothing there" cases
// that must not race with other tests taking a port that was free a moment ago.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitListening(std::uint16_t port, std::chrono::milliseconds limit = 20s);

}  // namespace brindlow::itest
