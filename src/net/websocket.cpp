#include "net/websocket.h"

#include <openssl/rand.h>

#include "net/conn_stream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>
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
// stream's executor and keeps the caller's cancellation slot and the given state.
template <class State>
auto OnStreamExecutor(IoHandler h, std::shared_ptr<State> state) {
  auto slot = asio::get_associated_cancellation_slot(h);
  return asio::bind_cancellation_slot(slot, [h = std::move(h), state = std::move(state)](ErrorCode ec, std::size_t n) mutable {
    std::move(h)(ec, n);
  });
}

class WebSocketConn final : public Conn {
 public:
  WebSocketConn(ConnPtr inner, bool client) : state_(std::make_shared<State>(std::move(inner), client)) {
    auto& ws = state_->ws;
    // Binary, because the payload is arbitrary bytes (TLS records, encrypted frames):
    // a text frame must carry valid UTF-8 and a strict peer drops the connection.
    ws.binary(true);
    // One write is one frame on the wire.
    ws.auto_fragment(false);
    ws.read_message_max(0);  // a stream, not messages: each read takes what fits
  }
  ~WebSocketConn() override { DoClose(); }

  websocket::stream<ConnStream>& ws() { return state_->ws; }

  executor_type get_executor() override { return state_->ws.get_executor(); }
  Addr LocalAddr() const override { return state_->ws.next_layer().conn().LocalAddr(); }
  Addr RemoteAddr() const override { return state_->ws.next_layer().conn().RemoteAddr(); }

 protected:
  void DoRead(MutableBuffers b, IoHandler h) override { ReadNonEmpty(state_, b.front(), std::move(h)); }

  void DoWrite(ConstBuffers b, IoHandler h) override {
    // Beast keeps the buffer sequence for the whole operation: hand it a copy.
    state_->ws.async_write(BufferArray<asio::const_buffer>(b), OnStreamExecutor(std::move(h), state_));
  }

  void DoClose() override { state_->ws.next_layer().conn().Close(); }
  void DoCloseWrite() override { state_->ws.next_layer().conn().CloseWrite(); }

  // Sends a close frame and half-closes the connection below; unlike Beast's own close
  // it does not wait for (and throw away data until) the peer's close.
  void DoShutdown(ShutdownHandler h) override {
    auto& s = *state_;
    s.close_frame = CloseFrame(s.client);
    s.close_sent = true;
    auto slot = asio::get_associated_cancellation_slot(h);
    asio::async_write(s.ws.next_layer().conn(), asio::buffer(s.close_frame),
                      asio::bind_cancellation_slot(slot, [h = std::move(h), state = state_](ErrorCode ec, std::size_t) mutable {
                        if (!ec) state->ws.next_layer().conn().CloseWrite();
                        std::move(h)(ec);
                      }));
  }

 private:
  struct State {
    State(ConnPtr inner, bool c) : ws(ConnStream(std::move(inner))), client(c) {}
    websocket::stream<ConnStream> ws;
    bool client;
    bool close_sent = false;
    std::string close_frame;
  };

  // Close frame with status 1000; a client masks it.
  static std::string CloseFrame(bool client) {
    std::string f;
    f.push_back(static_cast<char>(0x88));
    if (!client) return f + '\x02' + '\x03' + '\xe8';
    unsigned char key[4];
    RAND_bytes(key, sizeof key);
    f.push_back(static_cast<char>(0x82));
    f.append(reinterpret_cast<char*>(key), 4);
    f.push_back(static_cast<char>(0x03 ^ key[0]));
    f.push_back(static_cast<char>(0xe8 ^ key[1]));
    return f;
  }

  // An empty frame or the end of a message yields no bytes; keep reading so callers
  // only see data, an error, or the end of the stream.
  static void ReadNonEmpty(std::shared_ptr<State> state, asio::mutable_buffer b, IoHandler h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    auto& ws = state->ws;
    ws.async_read_some(b, asio::bind_cancellation_slot(slot, [state = std::move(state), b, h = std::move(h)](ErrorCode ec, std::size_t n) mutable {
      if (ec == websocket::error::closed) ec = asio::error::eof;
      // After our own close frame, Beast's answer to the peer's close meets the closed
      // write side: that is still the end of the stream.
      if (ec == asio::error::broken_pipe && state->close_sent) ec = asio::error::eof;
      if (!ec && n == 0) return ReadNonEmpty(std::move(state), b, std::move(h));
      std::move(h)(ec, n);
    }));
  }

  std::shared_ptr<State> state_;
};

}  // namespace

Awaitable<Result<ConnPtr>> WebSocketClient(ConnPtr inner, std::string host, std::string path) {
  auto conn = std::make_unique<WebSocketConn>(std::move(inner), true);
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
  auto conn = std::make_unique<WebSocketConn>(std::move(inner), false);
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
