/*
 * Builds the loopback connections that the QUIC tests run on: certificates written to a temporary
 * directory, then a listener and a client that trusts its certificate, then streams between the
 * two ends. Each step needs the one before it, since the client dials the port the listener was
 * given. Failures are thrown as std::runtime_error, so a caller that gets a result holds working
 * ends and need not check it.
 */
#include "quic_support.h"

#include <stdexcept>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace brindlow::net::quic::test {

CertFiles::CertFiles() {
  auto a = brindlow::test::SelfSigned({"localhost"});
  auto b = brindlow::test::SelfSigned({"localhost"});
  cert = dir.Write("cert.pem", a.cert_pem);
  key = dir.Write("key.pem", a.key_pem);
  // Carries the same name as the first certificate, so a refusal of it comes from missing trust
  // and not from a name mismatch.
  other_cert = dir.Write("other-cert.pem", b.cert_pem);
  other_key = dir.Write("other-key.pem", b.key_pem);
}

Awaitable<std::shared_ptr<Link>> MakeLink(const CertFiles& certs, Settings client, Settings server) {
  auto ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>();
  auto server_tls = NewServerTls(certs.cert, certs.key, "");
  if (!server_tls) throw std::runtime_error(server_tls.error().text());
  auto listener = Listener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0}, *server_tls, server);
  if (!listener) throw std::runtime_error(listener.error().text());
  link->listener = std::move(listener).value();
  auto client_tls = NewClientTls("", "", certs.cert, "localhost");
  if (!client_tls) throw std::runtime_error(client_tls.error().text());
  auto dialed = co_await Dial("127.0.0.1", link->listener->Port(), *client_tls, client);
  if (!dialed) throw std::runtime_error(dialed.error().text());
  link->client = std::move(dialed).value();
  // The dial has already completed by now, so the listener has to hold the new connection until it
  // is asked for.
  auto accepted = co_await link->listener->Accept();
  if (!accepted) throw std::runtime_error(accepted.error().text());
  link->server = std::move(accepted).value();
  co_return link;
}

Awaitable<std::pair<ConnPtr, ConnPtr>> StreamPair(Connection& from, Connection& to) {
  auto opened = co_await from.OpenStream();
  if (!opened) throw std::runtime_error(opened.error().text());
  co_await asio::async_write(**opened, asio::buffer("!", 1), asio::use_awaitable);
  auto accepted = co_await to.AcceptStream();
  if (!accepted) throw std::runtime_error(accepted.error().text());
  char c = 0;
  co_await asio::async_read(**accepted, asio::buffer(&c, 1), asio::use_awaitable);
  co_return std::pair{std::move(opened).value(), std::move(accepted).value()};
}

}  // namespace brindlow::net::quic::test
