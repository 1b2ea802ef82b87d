#include "net/websocket.h"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace brindlow::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

// Beast closes the stream below when a handshake or the session times out.
void beast_close_socket(ConnStream& s) { s.conn().Close(); }

// Closing the WebSocket ends the connection below it; the closing handshake itself
// is not awaited.
void teardown(beast::role_type, ConnStream& s, ErrorCode& ec) {
  s.conn().Close();
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, ConnStream& s, Handler&& handler) {
  s.conn().Close();
  asio::post(s.get_executor(), asio::append(std::forward<Handler>(handler), ErrorCode{}));
}

namespace {

// Beast posts its completions with the handler's executor; a type-erased handler's
// executor cannot be posted to, so hand Beast a plain handler that runs on the
// stream's executor and keeps the caller's cancellation slot.
template <class Handler>
auto OnStreamExecutor(Handler h) {
  auto slot = asio::get_associated_cancellation_slot(h);
  return asio::bind_cancellation_slot(slot, [h = std::move(h)](ErrorCode ec, std::size_t n) mutable {
    std::move(h)(ec, n);
  });
}

class WebSocketConn final : public Conn {
 public:
  explicit WebSocketConn(ConnPtr inner) : ws_(ConnStream(std::move(inner))) {
    // Binary, because the payload is arbitrary bytes (TLS records, encrypted frames):
    // a text frame must carry valid UTF-8 and a strict peer drops the connection.
    ws_.binary(true);
    // One write is one frame on the wire.
    ws_.auto_fragment(false);
    ws_.read_message_max(0);  // a stream, not messages: the reader bounds what it takes
  }

  websocket::stream<ConnStream>& ws() { return ws_; }

  executor_type get_executor() override { return ws_.get_executor(); }
  void Close() override { ws_.next_layer().conn().Close(); }
  Addr LocalAddr() const override { return ws_.next_layer().conn().LocalAddr(); }
  Addr RemoteAddr() const override { return ws_.next_layer().conn().RemoteAddr(); }

 protected:
  void DoRead(asio::mutable_buffer b, ReadHandler h) override { ReadNonEmpty(b, std::move(h)); }

  void DoWrite(asio::const_buffer b, WriteHandler h) override { ws_.async_write(b, OnStreamExecutor(std::move(h))); }

 private:
  // An empty frame or the end of a message yields no bytes; keep reading so callers
  // only see data, an error, or the end of the stream.
  void ReadNonEmpty(asio::mutable_buffer b, ReadHandler h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    ws_.async_read_some(b, asio::bind_cancellation_slot(slot, [this, b, h = std::move(h)](ErrorCode ec, std::size_t n) mutable {
      if (ec == websocket::error::closed) ec = asio::error::eof;
      if (!ec && n == 0) return ReadNonEmpty(b, std::move(h));
      std::move(h)(ec, n);
    }));
  }

  websocket::stream<ConnStream> ws_;
};

}  // namespace

Awaitable<Result<ConnPtr>> WebSocketClient(ConnPtr inner, std::string host, std::string path) {
  auto conn = std::make_unique<WebSocketConn>(std::move(inner));
  auto& ws = conn->ws();
  ws.set_option(websocket::stream_base::decorator([origin = "http://" + host](websocket::request_type& req) {
    req.set(http::field::origin, origin);
    req.erase(http::field::user_agent);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host, path, kUseTuple);
  if (ec) {
    conn->Close();
    co_return Error::Wrap("websocket handshake", Error::FromCode(ec));
  }
  co_return ConnPtr(std::move(conn));
}

Awaitable<Result<ConnPtr>> WebSocketServer(ConnPtr inner, WebSocketRequest* request) {
  auto conn = std::make_unique<WebSocketConn>(std::move(inner));
  auto& ws = conn->ws();
  // The upgrade request is read here so its target and headers can be reported.
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(0);
  auto [rec, rn] = co_await http::async_read(ws.next_layer(), buffer, parser, kUseTuple);
  if (rec) {
    conn->Close();
    co_return Error::Wrap("websocket accept", Error::FromCode(rec));
  }
  auto req = parser.release();
  if (request != nullptr) {
    request->target = std::string(req.target());
    request->host = std::string(req[http::field::host]);
    request->origin = std::string(req[http::field::origin]);
  }
  auto [ec] = co_await ws.async_accept(req, kUseTuple);
  if (ec) {
    conn->Close();
    co_return Error::Wrap("websocket accept", Error::FromCode(ec));
  }
  co_return ConnPtr(std::move(conn));
}

}  // namespace brindlow::net
