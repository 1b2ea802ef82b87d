// Reaching a server through an HTTP, SOCKS5 or NTLM proxy. The handshakes take
// the connection to the proxy and the target ("host:port") and return the
// tunnelled connection; on failure they close the connection and return the error.
// Credentials are never written to logs or error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/conn.h"
#include "net/proxy/ntlm.h"
#include "net/proxy/proxy_url.h"
#include "net/tcp.h"

namespace brindlow::net::proxy {

// The proxy answered but refused the tunnel (HTTP status, SOCKS5 reply code or
// failed authentication). The HTTP status is the error's detail (int).
inline constexpr ErrorKind kProxyRefused{"proxy refused"};

// HTTP CONNECT with "User-Agent: Mozilla/5.0" and Basic credentials when given.
// Any status but 200 fails with "DialTcpByHttpProxy error, StatusCode [%d]".
Awaitable<Result<ConnPtr>> HttpConnectHandshake(ConnPtr conn, std::string target, std::optional<ProxyAuth> auth);

// SOCKS5 CONNECT, with user-name/password authentication when credentials are given.
Awaitable<Result<ConnPtr>> Socks5Handshake(ConnPtr conn, std::string target, std::optional<ProxyAuth> auth);

// Where the NTLM handshake takes its time and client challenge; the defaults are
// the system clock and the cryptographic random source.
struct NtlmInputs {
  std::function<std::uint64_t()> timestamp;  // 100 ns since 1601
  std::function<ntlm::Bytes8()> client_challenge;
};
NtlmInputs SystemNtlmInputs();

// CONNECT with NTLM inside "Negotiate" tokens: negotiate, then on a 407 challenge
// the authenticate message on the same connection. The user name may be written
// "DOMAIN\user". Any final status but 200 fails with
// "DialTcpByNTLMHttpProxy error, StatusCode [%d]".
Awaitable<Result<ConnPtr>> NtlmConnectHandshake(ConnPtr conn, std::string target, std::optional<ProxyAuth> auth,
                                                NtlmInputs inputs = SystemNtlmInputs());

// The handshake for the proxy's type ("http", "socks5", "ntlm"); other types fail
// with "ProxyType must be http or socks5 or ntlm, not [%s]".
Awaitable<Result<ConnPtr>> ProxyHandshake(const ProxyUrl& proxy, ConnPtr conn, std::string target);

// Dials the proxy's address over TCP with `opts` (time-out, keep-alive, local
// address), then runs ProxyHandshake towards `target`.
Awaitable<Result<ConnPtr>> DialThroughProxy(const ProxyUrl& proxy, std::string target, DialOptions opts = {});

}  // namespace brindlow::net::proxy
