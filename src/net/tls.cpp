#include "net/tls.h"

#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

namespace brindlow::net {

namespace {
Error HandshakeError(const ErrorCode& ec) { return Error::Wrap("tls handshake", Error::FromCode(ec)); }

// Largest plaintext of one TLS record.
constexpr std::size_t kMaxRecord = 16 * 1024;
}  // namespace

TlsConn::TlsConn(ConnPtr inner, asio::ssl::context& ctx) : state_(std::make_shared<State>(std::move(inner), ctx)) {}

// Pending operations hold the state; closing the next layer ends them rather than leaving
// them parked forever.
TlsConn::~TlsConn() { DoClose(); }

Awaitable<Error> TlsConn::ClientHandshake(const std::string& server_name) {
  auto& stream = state_->stream;
  if (!server_name.empty()) {
    SSL_set_tlsext_host_name(stream.native_handle(), server_name.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(server_name));
  }
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  co_return ec ? HandshakeError(ec) : Error{};
}

Awaitable<Error> TlsConn::ServerHandshake() {
  auto [ec] = co_await state_->stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  co_return ec ? HandshakeError(ec) : Error{};
}

void TlsConn::DoRead(MutableBuffers b, IoHandler h) {
  // TLS reads fill one buffer at a time.
  state_->stream.async_read_some(b.front(), asio::consign(std::move(h), state_));
}

void TlsConn::DoWrite(ConstBuffers b, IoHandler h) {
  auto& s = *state_;
  if (b.size() == 1) return s.stream.async_write_some(b.front(), asio::consign(std::move(h), state_));
  if (s.gather.size() == 0) s.gather = pool::Buffer(kMaxRecord);
  std::size_t n = 0;
  for (const auto& part : b) {
    const std::size_t take = std::min(part.size(), s.gather.size() - n);
    std::memcpy(s.gather.data() + n, part.data(), take);
    n += take;
    if (n == s.gather.size()) break;
  }
  s.stream.async_write_some(asio::buffer(s.gather.data(), n), asio::consign(std::move(h), state_));
}

void TlsConn::DoClose() { state_->stream.next_layer().conn().Close(); }

void TlsConn::DoCloseWrite() { state_->stream.next_layer().conn().CloseWrite(); }

void TlsConn::DoShutdown(ShutdownHandler h) {
  auto slot = asio::get_associated_cancellation_slot(h);
  state_->stream.async_shutdown(asio::bind_cancellation_slot(
      slot, [h = std::move(h), state = state_](ErrorCode ec) mutable {
        state->stream.next_layer().conn().CloseWrite();
        // The peer's end arriving with its close_notify is the normal outcome.
        if (ec == asio::error::eof) ec = {};
        std::move(h)(ec);
      }));
}

}  // namespace brindlow::net
