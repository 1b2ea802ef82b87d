/*
 * Maps the client configuration to QUIC settings and dials one connection with them. The TLS
 * settings are built first, so a failure there ends the attempt before any dialling.
 */
#include "client/quic_transport.h"

#include "base/time.h"
#include "base/xlog.h"
#include "client/transport_stack.h"

namespace brindlow::client {

net::quic::Settings QuicSettings(const config::v1::ClientCommonConfig& cfg) {
  const auto& q = cfg.Transport.QUIC;
  net::quic::Settings s;
  s.max_idle_timeout = std::chrono::seconds(q.MaxIdleTimeout);
  s.keepalive_period = std::chrono::seconds(q.KeepalivePeriod);
  // A negative limit becomes 0 here; cast directly, -1 would turn into the largest 64-bit value.
  s.max_incoming_streams = q.MaxIncomingStreams > 0 ? static_cast<std::uint64_t>(q.MaxIncomingStreams) : 0;
  // With a timeout of 0 or less, the settings keep their own default handshake limit.
  if (cfg.Transport.DialServerTimeout > 0) s.handshake_timeout = std::chrono::seconds(cfg.Transport.DialServerTimeout);
  return s;
}

Awaitable<Result<std::shared_ptr<net::quic::Connection>>> DialQuicServer(ContextPtr ctx,
                                                                        const config::v1::ClientCommonConfig& cfg) {
  const auto& tls = cfg.Transport.TLS;
  // QUIC has no mode without TLS, so settings are built even when this is false; the file paths
  // are then passed empty.
  const bool files = tls.Enable.value_or(false);
  auto settings = net::quic::NewClientTls(files ? tls.CertFile : "", files ? tls.KeyFile : "",
                                          files ? tls.TrustedCaFile : "", TLSServerName(cfg));
  if (!settings) {
    xlog::FromContextSafe(ctx)->Warnf("fail to build tls configuration, err: %v", settings.error());
    co_return settings.error();
  }
  auto dialed = co_await WithContext(ctx, net::quic::Dial(cfg.ServerAddr, static_cast<std::uint16_t>(cfg.ServerPort),
                                                          std::move(settings).value(), QuicSettings(cfg)));
  if (!dialed) co_return dialed.error();
  co_return std::shared_ptr<net::quic::Connection>(std::move(dialed).value());
}

}  // namespace brindlow::client
