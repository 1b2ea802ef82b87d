/*
 * Peels the transport layers off an accepted connection until the plain stream is left.
 * AcceptTransport reads a few bytes, asks ClassifyLead what they begin, wraps the connection in a
 * TLS or WebSocket layer, then does the same with what comes out of it. Bytes taken while sniffing
 * go back in front of the stream through WithPrefix, since the handshake or the message reader
 * needs them.
 */
#include "ryxs/transport_sniff.h"

#include <boost/asio/ssl/context.hpp>

#include "net/proxy/prefixed_conn.h"
#include "net/tls.h"
#include "net/websocket.h"

namespace brindlow::ryxs {

namespace {

constexpr unsigned char kMarker = 0x17;
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr std::string_view kUpgradeLine = "GET /~!ryx";

}  // namespace

Lead ClassifyLead(std::string_view head, bool tls_seen, bool websocket_seen) {
  if (head.empty()) return Lead::kNeedMore;
  const auto first = static_cast<unsigned char>(head[0]);
  if (!tls_seen && first == kMarker) return Lead::kTlsMarker;
  if (!tls_seen && first == kTlsHandshakeRecord) return Lead::kTls;
  if (websocket_seen || head[0] != 'G') return Lead::kPlain;
  const std::size_t n = std::min(head.size(), kUpgradeLine.size());
  // Compares only as much as has arrived: "GET" matches so far and waits for more, while "GET /x"
  // is plain at once.
  if (head.substr(0, n) != kUpgradeLine.substr(0, n)) return Lead::kPlain;
  // Ten matching bytes are not enough, as the eleventh decides: "GET /~!ryx?" is an upgrade, "GET
  // /~!ryxa" is plain.
  if (head.size() <= kUpgradeLine.size()) return Lead::kNeedMore;
  const char after = head[kUpgradeLine.size()];
  return after == ' ' || after == '?' ? Lead::kWebSocket : Lead::kPlain;
}

Awaitable<Result<AcceptedTransport>> AcceptTransport(net::ConnPtr conn, asio::ssl::context& tls, bool force_tls) {
  AcceptedTransport out;
  // At most TLS, WebSocket and TLS again: three unwraps, then the stream is plain.
  for (int layer = 0; layer < 4; ++layer) {
    std::string head;
    Lead lead = Lead::kNeedMore;
    while (lead == Lead::kNeedMore) {
      char buf[kLeadBytes];
      const std::size_t want = kLeadBytes - head.size();
      auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf, want), kUseTuple);
      head.append(buf, n);
      if (ec) co_return Error::Wrap("reading the first bytes", Error::FromCode(ec));
      lead = ClassifyLead(head, out.tls, out.websocket);
      // A head of kLeadBytes always classifies; the loop cannot spin.
    }
    switch (lead) {
      case Lead::kTlsMarker:
        // The marker is not part of TLS and must not reach the handshake: of 17 16 03 only 16 03
        // is replayed.
        head.erase(0, 1);
        [[fallthrough]];
      case Lead::kTls: {
        auto t = std::make_unique<net::TlsConn>(net::proxy::WithPrefix(std::move(conn), std::move(head)), tls);
        auto handshake = t->ServerHandshake();
        const Error err = co_await std::move(handshake);
        if (err) co_return Error::Wrap("tls handshake", err);
        conn = std::move(t);
        out.tls = true;
        break;
      }
      case Lead::kWebSocket: {
        net::WebSocketRequest request;
        auto upgrade = net::WebSocketServer(net::proxy::WithPrefix(std::move(conn), std::move(head)), &request);
        auto ws = co_await std::move(upgrade);
        if (!ws) co_return ws.error();
        // Only the tunnel path is served; a query after it is allowed.
        const std::string_view target = request.target;
        // Without a '?' find gives npos and the whole target is compared.
        if (target.substr(0, target.find('?')) != net::kWebSocketPath) {
          (*ws)->Close();
          co_return Error::New("websocket: no tunnel at path " + std::string(target.substr(0, 128)));
        }
        conn = std::move(ws).value();
        out.websocket = true;
        break;
      }
      case Lead::kPlain:
      case Lead::kNeedMore:
        // Checked only once the innermost stream is reached, so TLS outside or inside the
        // WebSocket satisfies it.
        if (force_tls && !out.tls) {
          conn->Close();
          co_return Error::New("refused a connection without TLS (transport.tls.force)");
        }
        out.conn = net::proxy::WithPrefix(std::move(conn), std::move(head));
        co_return out;
    }
  }
  co_return Error::New("too many transport layers");
}

}  // namespace brindlow::ryxs
