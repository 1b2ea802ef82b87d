/*
 * Runs the SOCKS5 client handshake over an open connection, using the message functions for every
 * byte sent or checked. Each step writes one request and reads exactly the bytes its reply must
 * have. No tunnelled data is therefore taken off the connection, and on success the same
 * connection is returned unwrapped. On failure it is closed.
 */
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/proxy/dial.h"
#include "net/proxy/socks5.h"

namespace brindlow::net::proxy {

namespace {

// One SOCKS5 exchange step over the connection: write, then read exactly `reply_size` bytes.
Awaitable<Result<std::string>> Exchange(Conn& conn, const std::string& request, std::size_t reply_size) {
  auto [wec, wn] = co_await asio::async_write(conn, asio::buffer(request), kUseTuple);
  if (wec) co_return Error::Wrap("socks5: write", Error::FromCode(wec));
  std::string reply(reply_size, '\0');
  auto [rec, rn] = co_await asio::async_read(conn, asio::buffer(reply), kUseTuple);
  if (rec) co_return Error::Wrap("socks5: read", Error::FromCode(rec));
  co_return reply;
}

Awaitable<Error> Handshake(Conn& conn, const std::string& target, const std::optional<ProxyAuth>& auth) {
  auto hp = SplitHostPort(target);
  if (!hp.ok()) co_return hp.error();
  // Built before anything is written, so an unusable target fails without any traffic.
  auto connect = Socks5ConnectRequest(hp->first, hp->second);
  if (!connect.ok()) co_return connect.error();
  auto method_reply = co_await Exchange(conn, Socks5Greeting(auth.has_value()), socks5::kMethodReplySize);
  if (!method_reply.ok()) co_return method_reply.error();
  auto method = ParseSocks5MethodReply(*method_reply, auth.has_value());
  // Wrapping with kProxyRefused sets a rejected reply apart from a read or write error, while the
  // text stays the same.
  if (!method.ok()) co_return Error::WithCause(method.error().text(), method.error(), &kProxyRefused);
  // ParseSocks5MethodReply returns this method only when credentials were offered, so auth holds a
  // value here.
  if (*method == socks5::kMethodUserPass) {
    // Only checked when the server asks for them: a proxy that wants no
    // authentication takes any credentials.
    auto user_pass = Socks5UserPassRequest(auth->username, auth->password);
    if (!user_pass.ok()) co_return user_pass.error();
    auto auth_reply = co_await Exchange(conn, *user_pass, socks5::kAuthReplySize);
    if (!auth_reply.ok()) co_return auth_reply.error();
    if (auto err = ParseSocks5UserPassReply(*auth_reply)) co_return Error::WithCause(err.text(), err, &kProxyRefused);
  }

  // Five bytes are the most that can be read before the length is known.
  auto prefix = co_await Exchange(conn, *connect, socks5::kReplyPrefixSize);
  if (!prefix.ok()) co_return prefix.error();
  auto size = Socks5ReplySize(*prefix);
  if (!size.ok()) co_return Error::WithCause(size.error().text(), size.error(), &kProxyRefused);
  std::string reply = std::move(*prefix);
  // The shortest possible reply is 7 bytes, with an empty domain name, so this always grows the
  // string and the subtraction below can't wrap. An IPv4 reply of 10 bytes leaves 5 to read.
  reply.resize(*size);
  auto [ec, n] = co_await asio::async_read(
      conn, asio::buffer(reply.data() + socks5::kReplyPrefixSize, *size - socks5::kReplyPrefixSize), kUseTuple);
  if (ec) co_return Error::Wrap("socks5: read", Error::FromCode(ec));
  // The parse only validates the full reply; the bound address isn't used.
  auto parsed = ParseSocks5Reply(reply);
  if (!parsed.ok()) co_return parsed.error();
  co_return Error{};
}

}  // namespace

Awaitable<Result<ConnPtr>> Socks5Handshake(ConnPtr conn, std::string target, std::optional<ProxyAuth> auth) {
  if (auto err = co_await Handshake(*conn, target, auth)) {
    conn->Close();
    co_return err;
  }
  co_return std::move(conn);
}

}  // namespace brindlow::net::proxy
