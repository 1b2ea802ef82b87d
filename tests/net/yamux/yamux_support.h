// Helpers for the yamux tests: a connected session pair on loopback TCP, a raw peer
// that speaks frames by hand (to misbehave on purpose), the data pattern shared with
// the Go peer, and the Go peer process itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "net/yamux/frame.h"
#include "net/yamux/session.h"

namespace brindlow::net::yamux::test {

// The xorshift64 sequence the Go peer sends for its "G" command.
class Pattern {
 public:
  void Fill(unsigned char* p, std::size_t n);

 private:
  std::uint64_t x_ = 0x9E3779B97F4A7C15ull;
  std::size_t pos_ = 0;
};

// Incremental SHA-256, as lower-case hex.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void Update(const void* p, std::size_t n);
  std::string HexDigest();

 private:
  void* ctx_;
};

// Writes `total` bytes of the pattern; returns their hash.
Awaitable<Result<std::string>> SendPattern(Conn& c, std::size_t total);
// Reads until EOF; returns the hash of what came and how much.
struct Received {
  std::string sha;
  std::size_t bytes = 0;
};
Awaitable<Result<Received>> ReadAllHashed(Conn& c);
// Reads until EOF into a string.
Awaitable<Result<std::string>> ReadAll(Conn& c);
Awaitable<Error> WriteAll(Conn& c, std::string_view data);

// Two TCP connections joined on loopback.
Awaitable<std::pair<ConnPtr, ConnPtr>> TcpPair();

// The far end of a session, written by hand.
class RawPeer {
 public:
  explicit RawPeer(ConnPtr c) : conn_(std::move(c)) {}
  Awaitable<Error> Send(const Header& h, std::string_view payload = {});
  // The next frame (payload of Data frames in `payload`).
  struct Got {
    Header header;
    std::string payload;
  };
  Awaitable<Result<Got>> Next();
  // Skips frames until one matches; fails at EOF.
  Awaitable<Result<Got>> NextMatching(FrameType type, std::uint16_t flag);
  Conn& conn() { return *conn_; }

 private:
  ConnPtr conn_;
};

// hashicorp's yamux in a separate process (tests/peers/yamux).
class GoPeer {
 public:
  // mode "server": the peer listens and `address` is where; mode "client": the peer
  // dials `dial`.
  static Result<std::unique_ptr<GoPeer>> Start(const std::string& mode, const std::vector<std::string>& flags,
                                               const std::string& dial = {});
  ~GoPeer();
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string address_;
};

}  // namespace brindlow::net::yamux::test
