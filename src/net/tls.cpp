#include "net/tls.h"

#include <boost/asio/ssl/host_name_verification.hpp>

namespace brindlow::net {

namespace {
Error HandshakeError(const ErrorCode& ec) { return Error::Wrap("tls handshake", Error::FromCode(ec)); }
}  // namespace

Awaitable<Error> TlsConn::ClientHandshake(const std::string& server_name) {
  if (!server_name.empty()) {
    SSL_set_tlsext_host_name(stream_.native_handle(), server_name.c_str());
    stream_.set_verify_callback(asio::ssl::host_name_verification(server_name));
  }
  auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  co_return ec ? HandshakeError(ec) : Error{};
}

Awaitable<Error> TlsConn::ServerHandshake() {
  auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  co_return ec ? HandshakeError(ec) : Error{};
}

}  // namespace brindlow::net
