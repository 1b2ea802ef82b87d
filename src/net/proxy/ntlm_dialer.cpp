/*
 * Opens a tunnel through an HTTP proxy with CONNECT and, when the proxy answers 407, runs one NTLM
 * exchange under the "Negotiate" scheme. NtlmConnectHandshake owns the connection and closes it on
 * an error, while Handshake only borrows it for the requests and responses. Both requests must
 * travel on the same connection, and one HttpResponseReader reads both answers. Bytes it took
 * beyond the final response head are handed to WithPrefix, so the caller still reads them first.
 */
#include <chrono>

#include <boost/asio/write.hpp>
#include <openssl/rand.h>

#include "base/strings.h"
#include "net/proxy/base64.h"
#include "net/proxy/dial.h"
#include "net/proxy/http_response_reader.h"
#include "net/proxy/prefixed_conn.h"

namespace brindlow::net::proxy {

namespace {

constexpr std::string_view kNegotiatePrefix = "Negotiate ";

Awaitable<Error> WriteConnect(Conn& conn, const std::string& target, std::string authorization) {
  // No User-Agent here: the NTLM proxies this serves are reached as a plain CONNECT.
  auto bytes = BuildConnectRequest({target, "", std::move(authorization)});
  // A request that can't be built fails here, before a byte is sent.
  if (!bytes.ok()) co_return bytes.error();
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(*bytes), kUseTuple);
  if (ec) co_return Error::Wrap("write CONNECT request", Error::FromCode(ec));
  co_return Error{};
}

// The token of the first "Negotiate <token>" challenge, if any.
std::optional<std::string_view> NegotiateToken(const HttpResponseHead& head) {
  for (std::string_view v : head.Values("Proxy-Authenticate")) {
    // The strict size test skips a value with nothing after the prefix, so a proxy that merely
    // names the scheme yields nullopt and its 407 ends as a refusal.
    if (v.size() > kNegotiatePrefix.size() && v.substr(0, kNegotiatePrefix.size()) == kNegotiatePrefix)
      return TrimSpace(v.substr(kNegotiatePrefix.size()));
  }
  return std::nullopt;
}

Error Refused(int status) {
  return Error::WithDetail("DialTcpByNTLMHttpProxy error, StatusCode [" + std::to_string(status) + "]",
                           &kProxyRefused, status);
}

Awaitable<Result<std::string>> Handshake(Conn& conn, const std::string& target, const std::optional<ProxyAuth>& auth,
                                         const NtlmInputs& inputs) {
  // Kept for the whole exchange: the domain goes into the negotiate message, and both parts go
  // into the authenticate message.
  ntlm::Identity id;
  std::string authorization;
  if (auth) {
    id = ntlm::SplitDomainUser(auth->username);
    authorization = std::string(kNegotiatePrefix) + EncodeBase64(ntlm::NegotiateMessage(id.domain));
  }
  if (auto err = co_await WriteConnect(conn, target, std::move(authorization))) co_return err;
  // This reader must serve both responses, because it may already hold bytes beyond the head it
  // returned.
  HttpResponseReader reader(conn);
  auto head = co_await reader.ReadHead();
  if (!head.ok()) co_return head.error();

  // This branch runs once, not in a loop. A second 407 falls through to the status test below, so
  // rejected credentials aren't retried.
  if (head->status == 407 && auth) {
    if (auto token = NegotiateToken(*head)) {
      auto raw = DecodeBase64(*token);
      if (!raw) co_return Error::New("ntlm: challenge is not valid Base64");
      auto challenge = ntlm::ParseChallenge(*raw);
      if (!challenge.ok()) co_return challenge.error();
      auto message = ntlm::AuthenticateMessage(*challenge, id.user, auth->password, id.domain, inputs.timestamp(),
                                               inputs.client_challenge());
      if (!message.ok()) co_return message.error();
      // The second request goes on the same connection, after the refusal's body.
      if (auto err = co_await reader.SkipBody(*head)) co_return err;
      if (auto err = co_await WriteConnect(conn, target, std::string(kNegotiatePrefix) + EncodeBase64(*message)))
        co_return err;
      head = co_await reader.ReadHead();
      if (!head.ok()) co_return head.error();
    }
  }
  // Only 200 opens the tunnel; another 2xx status counts as refused too.
  if (head->status != 200) co_return Refused(head->status);
  co_return reader.TakeReadAhead();
}

}  // namespace

NtlmInputs SystemNtlmInputs() {
  return NtlmInputs{
      [] {
        // The count since the Unix epoch is in nanoseconds here; one second is 1,000,000,000 of
        // them and becomes 10,000,000 NTLM intervals, on top of the shift to 1601.
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        return ntlm::TimestampFromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
      },
      [] {
        ntlm::Bytes8 b{};
        // RAND_bytes returns 1 on success. Throwing otherwise keeps a zeroed, predictable
        // challenge from being used.
        if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source failed");
        return b;
      }};
}

// The arguments are taken by value so that they live in this coroutine's frame while Handshake,
// which holds references to them, is suspended.
Awaitable<Result<ConnPtr>> NtlmConnectHandshake(ConnPtr conn, std::string target, std::optional<ProxyAuth> auth,
                                                NtlmInputs inputs) {
  auto ahead = co_await Handshake(*conn, target, auth, inputs);
  if (!ahead.ok()) {
    conn->Close();
    co_return ahead.error();
  }
  co_return WithPrefix(std::move(conn), std::move(*ahead));
}

}  // namespace brindlow::net::proxy
