/*
 * Wraps a blocking loopback TCP socket that owns its descriptor and builds waiting and probing
 * helpers on it. Connect sets the kernel's send and receive time-outs, and from then on a stalled
 * peer shows up as a failed call. Failures come back as an empty optional, false or a short text,
 * not as exceptions. WaitEcho and WaitListening retry with fresh connections and growing pauses
 * until a deadline, while the port helpers let the kernel choose a number by binding to port 0.
 */
#include "support/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace brindlow::itest {

Socket::~Socket() { Close(); }
Socket::Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
// Without the self check, moving a socket onto itself would close its connection.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// Resetting to -1 makes a second Close, or the destructor after it, do nothing.
void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<Socket> Socket::Connect(std::uint16_t port, const std::string& from_ip,
                                      std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Owns the descriptor from here on, so every early return below closes it.
  Socket s(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from_ip.c_str(), &local.sin_addr);
  // The port is left at 0 for the kernel to choose; only the source address is fixed, which lets a
  // test appear as different users.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
  // Set before connect, because on Linux the send time-out also bounds the connection attempt.
  s.SetTimeout(timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

void Socket::SetTimeout(std::chrono::milliseconds t) {
  // 1500 ms becomes 1 s and 500000 us. Zero would switch the time-outs off and let calls block for
  // good.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool Socket::SendAll(const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The time-out covers each recv, not the whole read, so a peer that trickles bytes can take
// longer. Bytes read before a failure are dropped.
std::optional<std::string> Socket::ReadExact(std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::optional<std::string> Socket::ReadToEnd(std::size_t max) {
  std::string out;
  char buf[16384];
  // The comparison includes max so that an answer of exactly max bytes still gets the recv that
  // sees its end; one byte more yields nothing.
  while (out.size() <= max) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Reading single bytes leaves whatever follows the CRLF in the socket for the next read. max
// counts the CRLF, so 8192 allows 8190 characters of text.
std::optional<std::string> Socket::ReadLine(std::size_t max) {
  std::string out;
  while (out.size() < max) {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out += c;
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) return out.substr(0, out.size() - 2);
  }
  return std::nullopt;
}

// The deadline is fixed at the start, so a peer that keeps sending cannot extend the wait.
bool Socket::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // MSG_DONTWAIT keeps a false wake-up from blocking for the socket's own time-out; EAGAIN just
    // polls again.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset
  }
}

std::uint16_t Socket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Sends everything before reading anything, so a payload too big for the buffers on the way can
// end as "send failed". An empty payload succeeds without any traffic.
std::string EchoRoundTrip(Socket& s, const std::string& payload) {
  if (!s.SendAll(payload)) return "send failed";
  auto back = s.ReadExact(payload.size());
  if (!back) return "echo did not come back";
  if (*back != payload) return "echo differs from what was sent";
  return "";
}

bool WaitEcho(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each try is bounded: a user connection that waits for a work connection the
  // client cannot give yet ends with the server's own time-out.
  auto pause = 20ms;
  // The limit is checked between tries, so the last try may run past it. Pauses go 20, 40, 80,
  // 160, 320 and then 500 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto s = Socket::Connect(port, "127.0.0.1", 3s)) {
      if (EchoRoundTrip(*s, "ping through the tunnel").empty()) return true;
    }
    // Nothing to wait on from outside the processes: the listener appears when
    // the server has registered the proxy.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
  return false;
}

namespace {

// A loopback port of the socket type that the kernel just handed out and got back.
std::uint16_t FreeLoopbackPort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Reads back the port the kernel chose. If the socket could not be made or bound, the port stays
  // 0 and that is returned.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

std::uint16_t FreePort() { return FreeLoopbackPort(SOCK_STREAM); }

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound without listen, the port makes the kernel refuse connections. On failure port_ stays 0.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}
std::uint16_t FreeUdpPort() { return FreeLoopbackPort(SOCK_DGRAM); }

bool WaitListening(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = 10ms;
  while (std::chrono::steady_clock::now() < deadline) {
    // The probe connection is closed at once, so the program under test sees a user who connects
    // and leaves.
    if (Socket::Connect(port, "127.0.0.1", 1s)) return true;
    std::this_thread::sleep_for(pause);  // a starting program gives no other sign
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  return false;
}

std::string GetThrough(std::uint16_t port, const std::string& host) {
  auto s = Socket::Connect(port);
  if (!s) return "connect failed";
  // Connection: close is needed because ReadToEnd waits for the end of the stream; on a connection
  // kept open it would time out and give "no answer".
  if (!s->SendAll("GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")) return "send failed";
  auto all = s->ReadToEnd();
  if (!all) return "no answer";
  const auto status_end = all->find("\r\n");
  const std::string status = all->substr(0, status_end);
  if (status.find(" 200 ") == std::string::npos) return status;
  const auto body = all->find("\r\n\r\n");
  return body == std::string::npos ? "no body" : all->substr(body + 4);
}

}  // namespace brindlow::itest
