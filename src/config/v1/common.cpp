#include "config/v1/common.h"

#include <cstdlib>

namespace brindlow::config::v1 {

namespace {

void DefaultString(std::string& s, std::string_view def) {
  if (s.empty()) s = std::string(def);
}
template <class I>
void DefaultInt(I& v, I def) {
  if (v == 0) v = def;
}
void DefaultBool(std::optional<bool>& b, bool def) {
  if (!b) b = def;
}

}  // namespace

Error AuthClientConfig::Complete() {
  DefaultString(Method, kAuthMethodToken);
  if (Method == kAuthMethodToken && TokenSource) {
    auto token = TokenSource->Resolve();
    if (!token) return Error::Wrap("failed to resolve auth.tokenSource", token.error());
    Token = std::move(token.value());
    TokenSource.reset();
  }
  return {};
}

void LogConfig::Complete() {
  DefaultString(To, "console");
  DefaultString(Level, "info");
  DefaultInt<std::int64_t>(MaxDays, 3);
}

void WebServerConfig::Complete() { DefaultString(Addr, "127.0.0.1"); }

void QUICOptions::Complete() {
  DefaultInt(KeepalivePeriod, 10);
  DefaultInt(MaxIdleTimeout, 30);
  DefaultInt(MaxIncomingStreams, 100000);
}

void TLSClientConfig::Complete() {
  DefaultBool(Enable, true);
  DefaultBool(DisableCustomTLSFirstByte, true);
}

void ClientTransportConfig::Complete() {
  DefaultString(Protocol, "tcp");
  DefaultInt<std::int64_t>(DialServerTimeout, 10);
  DefaultInt<std::int64_t>(DialServerKeepAlive, 7200);
  if (ProxyURL.empty()) {
    if (const char* env = std::getenv("http_proxy")) ProxyURL = env;
  }
  DefaultInt(PoolCount, 1);
  DefaultBool(TCPMux, true);
  DefaultInt<std::int64_t>(TCPMuxKeepaliveInterval, 30);
  QUIC.Complete();
  // With multiplexing the multiplexer's own keep-alive replaces heartbeats.
  DefaultInt<std::int64_t>(HeartbeatInterval, *TCPMux ? -1 : 30);
  DefaultInt<std::int64_t>(HeartbeatTimeout, *TCPMux ? -1 : 90);
  TLS.Complete();
}

Error ClientCommonConfig::Complete() {
  DefaultString(ServerAddr, "0.0.0.0");
  DefaultInt(ServerPort, 7000);
  DefaultBool(LoginFailExit, true);
  DefaultString(NatHoleSTUNServer, kDefaultNatHoleSTUNServer);
  if (auto err = Auth.Complete()) return err;
  Log.Complete();
  Transport.Complete();
  WebServer.Complete();
  DefaultInt<std::int64_t>(UDPPacketSize, 1500);
  return {};
}

}  // namespace brindlow::config::v1
