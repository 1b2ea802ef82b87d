#include "bootstrap/config_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <thread>

#include "base/asio.h"
#include "support/certs.h"
#include "support/temp_dir.h"

namespace brindlow::test {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct ConfigService::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  TempDir dir;
  std::string ca_file;
  std::thread thread;
  mutable std::mutex mu;
  Handler handler;
  std::vector<ServiceRequest> seen;

  static std::string Head(int status, std::size_t length, const ServiceReply& r) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    head += "Content-Type: application/json\r\nConnection: close\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    return head + "\r\n";
  }

  Awaitable<void> Connection(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> stream(std::move(sock), ssl);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (hec) co_return;  // the client refused our certificate
    boost::beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [rec, n] = co_await http::async_read(stream, buf, parser, kUseTuple);
    if (rec) co_return;
    const auto& req = parser.get();
    ServiceRequest seen_req{std::string(req.method_string()), std::string(req.target()),
                            std::string(req[http::field::accept]), std::string(req[http::field::content_type]),
                            req.body()};
    Handler h;
    {
      std::lock_guard lock(mu);
      seen.push_back(seen_req);
      h = handler;
    }
    ServiceReply reply = h(seen_req);
    if (reply.mode == ServiceReply::kHang) {
      asio::steady_timer forever(io, std::chrono::hours(1));
      co_await forever.async_wait(kUseTuple);
      co_return;
    }
    const std::size_t announced = reply.body.size() + (reply.mode == ServiceReply::kTruncated ? 100 : 0);
    std::string out = Head(reply.status, announced, reply) + reply.body;
    co_await asio::async_write(stream, asio::buffer(out), kUseTuple);
    if (reply.mode == ServiceReply::kTruncated) {
      ErrorCode ignored;
      stream.next_layer().close(ignored);  // no close_notify: the stream just ends
      co_return;
    }
    co_await stream.async_shutdown(kUseTuple);
  }

  Awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(io, Connection(std::move(sock)), asio::detached);
    }
  }
};

ConfigService::ConfigService(Handler handler, std::vector<std::string> cert_names) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  CertPair cert = SelfSigned(cert_names);
  impl_->ssl.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->ssl.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  impl_->ca_file = impl_->dir.Write("service-ca.pem", cert.cert_pem);
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ConfigService::~ConfigService() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string ConfigService::origin() const {
  return "https://localhost:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::string ConfigService::url() const { return origin() + "/api/v1/ryxc/config"; }

std::string ConfigService::ca_file() const { return impl_->ca_file; }

void ConfigService::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<ServiceRequest> ConfigService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace brindlow::test
