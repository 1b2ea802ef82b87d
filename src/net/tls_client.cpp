#include "net/tls_client.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include "net/tls.h"

namespace brindlow::net {

namespace {

// Owns the settings next to the TLS layer that uses them.
class TLSClientConn final : public Conn {
 public:
  TLSClientConn(ConnPtr inner, std::shared_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), tls_(std::move(inner), *ctx_) {}

  Awaitable<Error> Handshake(const std::string& server_name) {
    auto& stream = tls_.stream();
    ErrorCode ec;
    asio::ip::make_address(server_name, ec);
    // SNI carries host names only; an IP address is still verified below.
    if (ec) SSL_set_tlsext_host_name(stream.native_handle(), server_name.c_str());
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(server_name));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
    if (hec) co_return Error::Wrap("tls handshake", Error::FromCode(hec));
    co_return Error{};
  }

  executor_type get_executor() override { return tls_.get_executor(); }
  void Close() override { tls_.Close(); }
  Addr LocalAddr() const override { return tls_.LocalAddr(); }
  Addr RemoteAddr() const override { return tls_.RemoteAddr(); }

 protected:
  void DoRead(asio::mutable_buffer b, ReadHandler h) override { tls_.async_read_some(b, std::move(h)); }
  void DoWrite(asio::const_buffer b, WriteHandler h) override { tls_.async_write_some(b, std::move(h)); }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  TlsConn tls_;
};

}  // namespace

Awaitable<Result<ConnPtr>> TLSClient(ConnPtr inner, const ClientTLSConfig& cfg) {
  if (cfg.server_name.empty()) {
    inner->Close();
    co_return Error::New("tls: a server name is required to verify the server");
  }
  auto conn = std::make_unique<TLSClientConn>(std::move(inner), cfg.context);
  if (auto err = co_await conn->Handshake(cfg.server_name)) {
    conn->Close();
    co_return err;
  }
  co_return ConnPtr(std::move(conn));
}

}  // namespace brindlow::net
