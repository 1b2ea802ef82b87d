/*
 * Runs a SOCKS5 server on each connection handed to the plugin. The plugin object holds only the
 * credentials; the conversation itself is a coroutine that works strictly in order: greeting and
 * method choice, optional password check, request, dial, reply, then a joined tunnel. A failed or
 * malformed read ends it without an answer, while a well-formed request that can't be met gets a
 * reply code first. Closing the client connection is left to the caller.
 */
#include "client/plugin/socks5_server.h"

#include <array>
#include <chrono>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "client/admin/auth.h"
#include "net/layer/join.h"
#include "net/proxy/socks5.h"
#include "net/tcp.h"
#include "net/wrap_conn.h"

namespace brindlow::plugin {

namespace {

using namespace std::chrono_literals;
namespace s5 = net::proxy::socks5;

// One absolute deadline for all the reads from the greeting to the port of the request, so a
// client sending a byte at a time gains no extra time.
constexpr auto kHandshakeTimeout = 60s;
// Version of the RFC 1929 exchange, which is numbered apart from SOCKS itself and also leads the
// status replies.
constexpr std::uint8_t kUserPassVersion = 0x01;
constexpr std::uint8_t kAuthSuccess = 0x00;
constexpr std::uint8_t kAuthFailure = 0x01;

// Reply codes of RFC 1928.
enum Reply : std::uint8_t {
  kSucceeded = 0x00,
  kServerFailure = 0x01,
  kNetworkUnreachable = 0x03,
  kHostUnreachable = 0x04,
  kConnectionRefused = 0x05,
  kCommandNotSupported = 0x07,
  kAddrTypeNotSupported = 0x08,
};

// True only when all n bytes arrived; an end of stream part way counts as failure, so callers
// never look at half a field.
Awaitable<bool> ReadExactly(net::Conn& conn, void* data, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(conn, asio::buffer(data, n), kUseTuple);
  co_return !ec && got == n;
}

// Takes the bytes by value so that they live in the coroutine frame until the write has finished.
Awaitable<bool> WriteAll(net::Conn& conn, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(bytes), kUseTuple);
  (void)n;
  co_return !ec;
}

std::string TwoBytes(std::uint8_t a, std::uint8_t b) { return std::string{static_cast<char>(a), static_cast<char>(b)}; }

// A reply with the bound address (0.0.0.0:0 when there is none).
std::string ReplyBytes(std::uint8_t code, const std::optional<asio::ip::tcp::endpoint>& bound = {}) {
  // Braces build the string from three chars, keeping the zero reserved byte. An IPv4 reply comes
  // to 3 + 1 + 4 + 2 = 10 bytes, an IPv6 one to 22.
  std::string r{static_cast<char>(s5::kVersion), static_cast<char>(code), 0};
  if (bound && bound->address().is_v6()) {
    r += static_cast<char>(s5::kAtypIPv6);
    const auto b = bound->address().to_v6().to_bytes();
    r.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    r += static_cast<char>(s5::kAtypIPv4);
    // Stays all zero when there is no bound address, which is how refusals are sent.
    std::array<unsigned char, 4> b{};
    if (bound) b = bound->address().to_v4().to_bytes();
    r.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  const std::uint16_t port = bound ? bound->port() : 0;
  // Network order, high byte first: port 1080 is 0x0438 and goes out as 04 38.
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xff);
  return r;
}

// Only two causes are told apart; any other dial error, a failed name lookup included, is reported
// as host unreachable.
std::uint8_t ReplyForDialError(const Error& e) {
  const auto code = e.code();
  if (code == asio::error::connection_refused) return kConnectionRefused;
  if (code == asio::error::network_unreachable) return kNetworkUnreachable;
  return kHostUnreachable;
}

// Turns a textual host:port into an endpoint. The host must be a numeric IP; otherwise the result
// is empty and the success reply carries zeros instead of failing.
std::optional<asio::ip::tcp::endpoint> EndpointOf(const net::Addr& a) {
  auto hp = net::SplitHostPort(a.address);
  if (!hp) return std::nullopt;
  ErrorCode ec;
  auto ip = asio::ip::make_address(hp.value().first, ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(ip, hp.value().second);
}

class Socks5 final : public Plugin {
 public:
  Socks5(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
  Error Close() override { return {}; }
  std::string Name() const override { return "socks5"; }
  Awaitable<void> Handle(ContextPtr, ConnectionInfo info) override {
    auto conn = net::WrapReadWriteCloserConn(std::move(info.Conn), info.UnderlyingConn);
    // Named: GCC 12 destroys temporaries of a co_await operand twice.
    auto serve = ServeSocks5(*conn, user_, password_, DefaultTcpDialer());
    co_await std::move(serve);
    // Reached after every early return in the conversation as well as after the tunnel, since
    // ServeSocks5 does not close conn itself.
    conn->Close();
  }

 private:
  std::string user_;
  std::string password_;
};

}  // namespace

// Credentials and dialer are taken by value because the coroutine uses them after suspending; conn
// is only referenced and must outlive the await.
Awaitable<void> ServeSocks5(net::Conn& conn, std::string user, std::string password, TcpDialer dial) {
  conn.SetReadDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
  std::array<std::uint8_t, 2> head{};
  if (!co_await ReadExactly(conn, head.data(), 2) || head[0] != s5::kVersion) co_return;
  std::array<std::uint8_t, 255> methods{};
  // The count is a single byte, so 255 slots hold the longest possible list.
  if (!co_await ReadExactly(conn, methods.data(), head[1])) co_return;
  // Either value alone switches authentication on: with only a password set, the client has to
  // send an empty user name along with it.
  const bool need_auth = !user.empty() || !password.empty();
  const std::uint8_t want = need_auth ? s5::kMethodUserPass : s5::kMethodNoAuth;
  bool offered = false;
  // The server accepts exactly one method. A client that offers only user/password is turned away
  // when no credentials are configured, and one that offers only "no authentication" when they
  // are.
  for (std::size_t i = 0; i < head[1]; ++i) offered |= methods[i] == want;
  if (!offered) {
    co_await WriteAll(conn, TwoBytes(s5::kVersion, s5::kMethodNoAcceptable));
    co_return;
  }
  if (!co_await WriteAll(conn, TwoBytes(s5::kVersion, want))) co_return;

  if (need_auth) {
    std::array<std::uint8_t, 2> auth_head{};
    if (!co_await ReadExactly(conn, auth_head.data(), 2) || auth_head[0] != kUserPassVersion) co_return;
    std::string name(auth_head[1], '\0');
    if (!co_await ReadExactly(conn, name.data(), name.size())) co_return;
    std::uint8_t plen = 0;
    if (!co_await ReadExactly(conn, &plen, 1)) co_return;
    std::string pass(plen, '\0');
    if (!co_await ReadExactly(conn, pass.data(), pass.size())) co_return;
    const bool user_ok = admin::SameSecret(name, user);
    const bool pass_ok = admin::SameSecret(pass, password);
    // Both comparisons have already run, and & doesn't short-circuit, so a wrong name does not
    // skip the password check.
    if (!(user_ok & pass_ok)) {
      co_await WriteAll(conn, TwoBytes(kUserPassVersion, kAuthFailure));
      co_return;
    }
    if (!co_await WriteAll(conn, TwoBytes(kUserPassVersion, kAuthSuccess))) co_return;
  }

  // Version, command, reserved byte, address type; the reserved byte is not checked.
  std::array<std::uint8_t, 4> req{};
  if (!co_await ReadExactly(conn, req.data(), 4) || req[0] != s5::kVersion) co_return;
  std::string host;
  switch (req[3]) {
    case s5::kAtypIPv4: {
      asio::ip::address_v4::bytes_type b{};
      if (!co_await ReadExactly(conn, b.data(), b.size())) co_return;
      // Numeric addresses become text so that the dialer gets one kind of host string for all
      // three address types.
      host = asio::ip::address_v4(b).to_string();
      break;
    }
    case s5::kAtypIPv6: {
      asio::ip::address_v6::bytes_type b{};
      if (!co_await ReadExactly(conn, b.data(), b.size())) co_return;
      host = asio::ip::address_v6(b).to_string();
      break;
    }
    case s5::kAtypDomain: {
      std::uint8_t len = 0;
      if (!co_await ReadExactly(conn, &len, 1)) co_return;
      // The length byte allows up to 255 characters; the name is passed to the dialer as received.
      host.resize(len);
      if (!co_await ReadExactly(conn, host.data(), len)) co_return;
      break;
    }
    default:
      // The length of an unknown address type can't be known, so the rest of the request is left
      // unread.
      co_await WriteAll(conn, ReplyBytes(kAddrTypeNotSupported));
      co_return;
  }
  std::array<std::uint8_t, 2> port_bytes{};
  if (!co_await ReadExactly(conn, port_bytes.data(), 2)) co_return;
  // High byte first: 01 BB gives 1 * 256 + 187 = 443.
  const auto port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  // Tested only after address and port are consumed, so the refusal follows a completely read
  // request.
  if (req[1] != s5::kCmdConnect) {
    co_await WriteAll(conn, ReplyBytes(kCommandNotSupported));
    co_return;
  }
  // Must be lifted before the tunnel starts, or the handshake limit would cut off a long-lived
  // connection.
  conn.SetReadDeadline(net::Deadline{});

  auto dialed = co_await dial(host, port);
  if (!dialed) {
    co_await WriteAll(conn, ReplyBytes(ReplyForDialError(dialed.error())));
    co_return;
  }
  net::ConnPtr target = std::move(dialed).value();
  // The reply has to be out before the join, or bytes from the target could reach the client ahead
  // of it.
  if (!co_await WriteAll(conn, ReplyBytes(kSucceeded, EndpointOf(target->LocalAddr())))) co_return;
  auto join = net::JoinStreams(conn, *target);
  co_await std::move(join);
}

Result<std::shared_ptr<Plugin>> NewSocks5Plugin(const PluginContext&, const config::v1::ClientPluginOptions& options) {
  const auto* o = dynamic_cast<const config::v1::Socks5PluginOptions*>(&options);
  if (o == nullptr) return Error::New("socks5: wrong options");
  return std::shared_ptr<Plugin>(std::make_shared<Socks5>(o->Username, o->Password));
}

}  // namespace brindlow::plugin
