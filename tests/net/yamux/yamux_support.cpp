/*
 * Provides the peers and data checks for the yamux tests. A sender streams a repeatable
 * pseudo-random pattern and hashes it while the receiver hashes what arrives, so large transfers
 * are compared without being stored. TcpPair supplies connected loopback sockets, over which
 * RawPeer speaks single frames with no protocol logic of its own. GoPeer runs an external program
 * as the other end and ties its life to an object.
 */
#include "yamux_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

extern char** environ;

namespace brindlow::net::yamux::test {

// Takes eight bytes, lowest first, from each xorshift step. The position carries over between
// calls, so how the data is split doesn't matter: filling 3 bytes and then 5 gives the same as
// filling 8.
void Pattern::Fill(unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, ++pos_) {
    if (pos_ % 8 == 0) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
    }
    p[i] = static_cast<unsigned char>(x_ >> (8 * (pos_ % 8)));
  }
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::Update(const void* p, std::size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p, n); }
// Finishes the hash, so it can be called just once and no Update may follow. The 32 bytes become
// 64 hex digits.
std::string Sha256::HexDigest() {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Awaitable<Result<std::string>> SendPattern(Conn& c, std::size_t total) {
  Pattern pattern;
  Sha256 sha;
  std::vector<unsigned char> chunk(100 * 1000);  // not a multiple of any window or frame size
  // A total of 250000 goes out as 100000, 100000 and 50000. A total of 0 writes nothing and
  // returns the hash of empty input, which matches a receiver that sees EOF at once.
  while (total > 0) {
    const std::size_t n = std::min(total, chunk.size());
    pattern.Fill(chunk.data(), n);
    sha.Update(chunk.data(), n);
    auto [ec, w] = co_await asio::async_write(c, asio::buffer(chunk.data(), n), kUseTuple);
    if (ec) co_return Error::FromCode(ec);
    total -= n;
  }
  co_return sha.HexDigest();
}

Awaitable<Result<Received>> ReadAllHashed(Conn& c) {
  Sha256 sha;
  Received r;
  std::vector<unsigned char> buf(37 * 1024);
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
    // Bytes are counted before the error is looked at, so data delivered together with EOF isn't
    // lost.
    sha.Update(buf.data(), n);
    r.bytes += n;
    if (ec == asio::error::eof) break;
    if (ec) co_return Error::FromCode(ec);
  }
  r.sha = sha.HexDigest();
  co_return r;
}

Awaitable<Result<std::string>> ReadAll(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
    out.append(buf, n);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return Error::FromCode(ec);
  }
}

Awaitable<Error> WriteAll(Conn& c, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(c, asio::buffer(data), kUseTuple);
  co_return ec ? Error::FromCode(ec) : Error{};
}

Awaitable<std::pair<ConnPtr, ConnPtr>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which is then read back for dialling.
  auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error().text());
  // One coroutine can dial first and accept afterwards, because the kernel completes the
  // connection while it waits in the listener's queue.
  auto dialed = co_await DialTcp("127.0.0.1", listener->Port());
  if (!dialed) throw std::runtime_error(dialed.error().text());
  auto accepted = co_await listener->Accept();
  if (!accepted) throw std::runtime_error(accepted.error().text());
  co_return std::make_pair(std::move(*dialed), std::move(*accepted));
}

// The header is sent as given and not checked against the payload, which lets tests announce more
// than they send.
Awaitable<Error> RawPeer::Send(const Header& h, std::string_view payload) {
  auto head = EncodeHeader(h);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(payload)};
  auto [ec, n] = co_await asio::async_write(*conn_, bufs, kUseTuple);
  co_return ec ? Error::FromCode(ec) : Error{};
}

Awaitable<Result<RawPeer::Got>> RawPeer::Next() {
  HeaderBytes head;
  auto [ec, n] = co_await asio::async_read(*conn_, asio::buffer(head), kUseTuple);
  if (ec) co_return Error::FromCode(ec);
  auto h = DecodeHeader(head);
  if (!h) co_return h.error();
  Got got{*h, std::string(h->PayloadSize(), '\0')};
  if (!got.payload.empty()) {
    auto [ec2, n2] = co_await asio::async_read(*conn_, asio::buffer(got.payload), kUseTuple);
    if (ec2) co_return Error::FromCode(ec2);
  }
  co_return got;
}

// Frames that don't match are dropped for good, so a later Next won't return them.
Awaitable<Result<RawPeer::Got>> RawPeer::NextMatching(FrameType type, std::uint16_t flag) {
  for (;;) {
    auto g = co_await Next();
    if (!g) co_return g;
    if (g->header.type == type && (flag == 0 || g->header.Has(flag))) co_return g;
  }
}

Result<std::unique_ptr<GoPeer>> GoPeer::Start(const std::string& mode, const std::vector<std::string>& flags,
                                              const std::string& dial) {
  const std::string binary = YAMUX_PEER_PATH;
  if (access(binary.c_str(), X_OK) != 0) return Error::New("yamux Go peer not built: " + binary);
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the child from inheriting our pipe ends. If it held the write end of its own
  // input, it would never see that input close.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return Error::New("pipe failed");
  std::vector<std::string> args{binary, mode};
  args.insert(args.end(), flags.begin(), flags.end());
  if (!dial.empty()) args.push_back(dial);
  std::vector<char*> argv;
  // These pointers refer into the strings of `args`, which must not change until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  auto peer = std::unique_ptr<GoPeer>(new GoPeer());
  const int rc = posix_spawn(&peer->pid_, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  // While our copy of the write end is open, the read loop below would never reach EOF if the
  // child died silently.
  close(out_pipe[1]);
  peer->stdin_fd_ = in_pipe[1];
  if (rc != 0) {
    close(out_pipe[0]);
    // Keeps the destructor from waiting for a process that doesn't exist.
    peer->pid_ = -1;
    return Error::New(fmt::format("cannot start {}: error {}", binary, rc));
  }
  // The first line is the peer's address (listening, or its end of the dialled connection).
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  close(out_pipe[0]);
  if (line.empty()) return Error::New("the Go peer said nothing");
  peer->address_ = line;
  return peer;
}

GoPeer::~GoPeer() {
  // Must come before waitpid, or each process would wait for the other.
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the peer exits when its input closes
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace brindlow::net::yamux::test
