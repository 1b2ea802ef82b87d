// Runs the Conn conformance suite over QUIC streams on loopback, both directions of
// opening.
#include "net/conn_conformance.h"
#include "quic_support.h"

namespace brindlow::net::test {
namespace {

struct Kept {
  quic::test::CertFiles certs;
  std::shared_ptr<quic::test::Link> link;
};

Awaitable<ConnPair> Pair(bool client_opens) {
  auto kept = std::make_shared<Kept>();
  kept->link = co_await quic::test::MakeLink(kept->certs);
  auto& l = *kept->link;
  // (No co_await inside a conditional expression: GCC 12 miscompiles that.)
  std::pair<ConnPtr, ConnPtr> ends;
  if (client_opens) {
    ends = co_await quic::test::StreamPair(*l.client, *l.server);
  } else {
    ends = co_await quic::test::StreamPair(*l.server, *l.client);
  }
  co_return ConnPair{kept, std::move(ends.first), std::move(ends.second)};
}

Awaitable<ConnPair> ClientOpened() { return Pair(true); }
Awaitable<ConnPair> ServerOpened() { return Pair(false); }

BRINDLOW_CONN_CONFORMANCE(QuicClientOpened, ClientOpened);
BRINDLOW_CONN_CONFORMANCE(QuicServerOpened, ServerOpened);

}  // namespace
}  // namespace brindlow::net::test
