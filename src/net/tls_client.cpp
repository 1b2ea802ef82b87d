/*
 * Runs a TLS client handshake over an existing connection and returns the encrypted stream as
 * another Conn. TLSClient hands out its wrapper only once the handshake has succeeded; from then
 * on reads, writes and shutdowns pass straight to the TlsConn inside.
 */
#include "net/tls_client.h"


#include "net/tls.h"

namespace brindlow::net {

namespace {

// Owns the settings next to the TLS layer that uses them; everything else goes to
// that layer.
class TLSClientConn final : public Conn {
 public:
  // The layer is built from *ctx_, not from the moved-from parameter; this relies on ctx_ being
  // declared, and so initialised, before tls_.
  TLSClientConn(ConnPtr inner, std::shared_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), tls_(std::make_unique<TlsConn>(std::move(inner), *ctx_)) {}
  ~TLSClientConn() override { DoClose(); }

  Awaitable<Error> Handshake(const std::string& server_name) { return tls_->ClientHandshake(server_name); }

  executor_type get_executor() override { return tls_->get_executor(); }
  Addr LocalAddr() const override { return tls_->LocalAddr(); }
  Addr RemoteAddr() const override { return tls_->RemoteAddr(); }

 protected:
  void DoRead(MutableBuffers b, IoHandler h) override { tls_->async_read_some(b, std::move(h)); }
  void DoWrite(ConstBuffers b, IoHandler h) override { tls_->async_write_some(b, std::move(h)); }
  void DoClose() override { tls_->Close(); }
  void DoCloseWrite() override { tls_->CloseWrite(); }
  void DoShutdown(ShutdownHandler h) override { tls_->async_shutdown(std::move(h)); }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;  // declared first: destroyed after the layer
  std::unique_ptr<TlsConn> tls_;
};

}  // namespace

Awaitable<Result<ConnPtr>> TLSClient(ConnPtr inner, const ClientTLSConfig& cfg) {
  if (cfg.server_name.empty()) {
    // This function owns inner by now, so it closes it on this early exit as well, before any TLS
    // state exists.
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
