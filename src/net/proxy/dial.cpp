/*
 * Picks the handshake that matches a proxy's type and runs it, on a connection the caller already
 * has or on one dialled here. DialThroughProxy checks the type and splits the address before it
 * dials, so a bad setting costs no connection.
 */
#include "net/proxy/dial.h"

namespace brindlow::net::proxy {

namespace {
bool KnownType(const std::string& type) { return type == "http" || type == "socks5" || type == "ntlm"; }
Error UnknownType(const std::string& type) {
  return Error::New("ProxyType must be http or socks5 or ntlm, not [" + type + "]");
}
}  // namespace

Awaitable<Result<ConnPtr>> ProxyHandshake(const ProxyUrl& proxy, ConnPtr conn, std::string target) {
  if (proxy.type == "http") co_return co_await HttpConnectHandshake(std::move(conn), std::move(target), proxy.auth);
  if (proxy.type == "socks5") co_return co_await Socks5Handshake(std::move(conn), std::move(target), proxy.auth);
  if (proxy.type == "ntlm") co_return co_await NtlmConnectHandshake(std::move(conn), std::move(target), proxy.auth);
  // The handshakes close the connection when they fail, so this branch must too; no branch above
  // has moved conn away.
  conn->Close();
  co_return UnknownType(proxy.type);
}

Awaitable<Result<ConnPtr>> DialThroughProxy(const ProxyUrl& proxy, std::string target, DialOptions opts) {
  if (!KnownType(proxy.type)) co_return UnknownType(proxy.type);
  auto hp = SplitHostPort(proxy.address);
  if (!hp.ok()) co_return hp.error();
  auto conn = co_await DialTcp(hp->first, hp->second, opts);
  if (!conn.ok()) co_return conn.error();
  co_return co_await ProxyHandshake(proxy, std::move(*conn), std::move(target));
}

}  // namespace brindlow::net::proxy
