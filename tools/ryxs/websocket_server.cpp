/*
 * Accepts a WebSocket upgrade on a raw connection and then presents the frames as a plain byte
 * stream. AcceptTunnelWebSocket gathers the request head, has it parsed and its path compared,
 * writes the 101 answer and wraps the connection. From then on a read runs a small state machine:
 * Step issues one inner read, OnHeaderBytes interprets a gathered header, and the two alternate
 * until there is data, an end or an error for Complete to deliver. Each write becomes one binary
 * frame. Reading and writing use separate fields of the shared State, so one of each may be in
 * flight together.
 */
#include "ryxs/websocket_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <optional>

#include "base/strings.h"
#include "net/proxy/prefixed_conn.h"

namespace brindlow::ryxs {

namespace {

// RFC 6455 fixes this text; with any other value a conforming client rejects the answer.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// These are the low four bits of a frame's first byte.
enum Opcode : unsigned char {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// The value of one header of a request head; names compare without case.
std::string_view Header(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line. Each break found ends one header and
  // begins the next; the first match wins, and an absent header gives an empty view. The result
  // points into head.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    const auto line = head.substr(start, end - start);
    if (auto colon = line.find(':'); colon != std::string_view::npos && EqualFold(line.substr(0, colon), name)) {
      return TrimSpace(line.substr(colon + 1));
    }
    pos = end;
  }
  return {};
}

// Matches whole list items without case: "keep-alive, Upgrade" contains "upgrade" as its second
// item.
bool ContainsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (EqualFold(TrimSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

Error ProtocolError(std::string text) { return Error::New("websocket: " + std::move(text)); }

// The frame layer. Its state is shared with the operations in flight, which may
// complete after the layer is gone.
class WebSocketServerConn final : public net::Conn {
 public:
  explicit WebSocketServerConn(net::ConnPtr inner) : st_(std::make_shared<State>(std::move(inner))) {}
  // Closing makes pending operations finish; their handlers hold the State until then.
  ~WebSocketServerConn() override { st_->inner->Close(); }

  executor_type get_executor() override { return st_->inner->get_executor(); }
  net::Addr LocalAddr() const override { return st_->inner->LocalAddr(); }
  net::Addr RemoteAddr() const override { return st_->inner->RemoteAddr(); }

 protected:
  // Fills only the first buffer, as a short read is allowed. The slot, target and handler have one
  // place each in State, so a second read must not start before the first completes.
  void DoRead(net::MutableBuffers bufs, net::IoHandler h) override {
    st_->slot = asio::get_associated_cancellation_slot(h);
    st_->target = bufs.front();
    st_->reader.emplace(std::move(h));
    if (st_->peer_closed) {
      // Posted because a handler must not run inside the call that started the operation.
      asio::post(get_executor(), [st = st_] { Complete(st, asio::error::eof, 0); });
      return;
    }
    Step(st_);
  }

  // Sends the buffers as one final, unmasked frame, since a server does not mask. Buffers beyond
  // the room left by the header are not sent; the reported count leaves them out, so the caller
  // sees a short write.
  void DoWrite(net::ConstBuffers bufs, net::IoHandler h) override {
    auto& st = *st_;
    net::BufferArray<asio::const_buffer> frame;
    std::size_t total = 0;
    // One buffer slot goes to the header.
    for (std::size_t i = 0; i < bufs.size() && i + 1 < net::kMaxBuffers; ++i) total += bufs[i].size();
    std::size_t hn = 0;
    st.whdr[hn++] = 0x80 | kBinary;
    // The shortest length form is used: 125 fits in the second byte, 200 becomes 126, 0x00, 0xC8,
    // and 70000 becomes 127 and eight bytes, high byte first.
    if (total < 126) {
      st.whdr[hn++] = static_cast<unsigned char>(total);
    } else if (total <= 0xFFFF) {
      st.whdr[hn++] = 126;
      st.whdr[hn++] = static_cast<unsigned char>(total >> 8);
      st.whdr[hn++] = static_cast<unsigned char>(total);
    } else {
      st.whdr[hn++] = 127;
      for (int s = 56; s >= 0; s -= 8) st.whdr[hn++] = static_cast<unsigned char>(static_cast<std::uint64_t>(total) >> s);
    }
    frame.push_back(asio::const_buffer(st.whdr, hn));
    for (std::size_t i = 0; i < bufs.size() && i + 1 < net::kMaxBuffers; ++i) frame.push_back(bufs[i]);
    auto slot = asio::get_associated_cancellation_slot(h);
    // A frame goes out whole or the stream is broken: partial frames cannot be resumed.
    asio::async_write(*st.inner, frame,
                      asio::bind_cancellation_slot(slot, [h = std::move(h), total, hn, keep = st_](
                                                             ErrorCode ec, std::size_t n) mutable {
                        // The caller counts payload only: if a write fails after 104 bytes with a
                        // 4-byte header, it is told 100. The captured State keeps the header bytes
                        // alive until this runs.
                        std::move(h)(ec, ec ? (n > hn ? n - hn : 0) : total);
                      }));
  }

  void DoClose() override { st_->inner->Close(); }
  void DoCloseWrite() override { st_->inner->CloseWrite(); }

 private:
  struct State {
    explicit State(net::ConnPtr c) : inner(std::move(c)) {}
    net::ConnPtr inner;
    // Reading: the header being gathered, then the payload left in the frame.
    unsigned char hdr[14] = {};
    // have counts the header bytes gathered and need the bytes wanted. Two bytes are enough to
    // learn the full size, which is at most 14: 2 fixed, 8 of length and 4 of mask.
    std::size_t have = 0;
    std::size_t need = 2;
    // Zero means the next byte on the wire begins or continues a header.
    std::uint64_t left = 0;
    bool control = false;  // the payload is a ping's or pong's: read and dropped
    unsigned char mask[4] = {};
    // Payload bytes already unmasked in this frame, which keeps the mask aligned across reads.
    std::size_t mask_pos = 0;
    bool peer_closed = false;
    // Holds the largest payload a control frame may have.
    unsigned char scratch[125] = {};
    asio::mutable_buffer target;
    asio::cancellation_slot slot;
    std::optional<net::IoHandler> reader;
    // Writing: the header of the frame in flight.
    unsigned char whdr[10] = {};
  };

  // The handler is moved out and the slot emptied before the call, because the handler may start
  // the next read at once and fill it again.
  static void Complete(const std::shared_ptr<State>& st, ErrorCode ec, std::size_t n) {
    net::IoHandler h(std::move(*st->reader));
    st->reader.reset();
    std::move(h)(ec, n);
  }

  // The position in the stream cannot be trusted after a bad frame, so the connection is closed
  // too.
  static void Fail(const std::shared_ptr<State>& st) {
    st->inner->Close();
    Complete(st, asio::error::invalid_argument, 0);
  }

  // Takes what the next read needs: header bytes, a control payload or data.
  static void Step(std::shared_ptr<State> st) {
    if (st->left > 0 && !st->control) {
      // Never reads past the frame, so the next header is left for the header branch.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(st->target.size(), st->left));
      auto buf = asio::buffer(st->target.data(), n);
      st->inner->async_read_some(buf, asio::bind_cancellation_slot(st->slot, [st](ErrorCode ec, std::size_t got) {
        auto* p = static_cast<unsigned char*>(st->target.data());
        // The mask repeats every four bytes: after a first read of 5 bytes the next one starts
        // with mask byte 1. An unmasked frame has a zero mask and passes unchanged.
        for (std::size_t i = 0; i < got; ++i) p[i] ^= st->mask[(st->mask_pos + i) & 3];
        st->mask_pos += got;
        st->left -= got;
        // Bytes that arrive are delivered without the error.
        Complete(st, got > 0 ? ErrorCode{} : ec, got);
      }));
      return;
    }
    if (st->left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof st->scratch, st->left));
      st->inner->async_read_some(asio::buffer(st->scratch, n),
                                 asio::bind_cancellation_slot(st->slot, [st](ErrorCode ec, std::size_t got) {
                                   st->left -= got;
                                   if (ec) return Complete(st, ec, 0);
                                   if (st->left == 0) st->control = false;
                                   // Goes on to the rest of the control payload or the next
                                   // header; the user's read stays pending meanwhile.
                                   Step(st);
                                 }));
      return;
    }
    st->inner->async_read_some(asio::buffer(st->hdr + st->have, st->need - st->have),
                               asio::bind_cancellation_slot(st->slot, [st](ErrorCode ec, std::size_t got) {
                                 st->have += got;
                                 // An end between frames is a clean end of stream, while one
                                 // inside a header is reported as a reset. The bytes gathered stay
                                 // counted, so a read cancelled here can be resumed by the next.
                                 if (ec) return Complete(st, ec == asio::error::eof && st->have > 0
                                                                 ? ErrorCode(asio::error::connection_reset)
                                                                 : ec,
                                                         0);
                                 OnHeaderBytes(st);
                               }));
  }

  // Runs twice for most headers: once with two bytes to learn the full size, and again when the
  // rest is in.
  static void OnHeaderBytes(const std::shared_ptr<State>& st) {
    if (st->have < st->need) return Step(st);
    const bool masked = (st->hdr[1] & 0x80) != 0;
    const unsigned len7 = st->hdr[1] & 0x7F;
    // A second byte of 0xFE means masked with a 16-bit length, so the header takes 2 + 2 + 4 = 8
    // bytes.
    const std::size_t full = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (st->need < full) {
      st->need = full;
      return Step(st);
    }
    std::uint64_t len = len7;
    std::size_t at = 2;
    if (len7 == 126) {
      len = (std::uint64_t{st->hdr[2]} << 8) | st->hdr[3];
      at = 4;
    } else if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | st->hdr[2 + i];
      at = 10;
      // The protocol requires the top bit of a 64-bit length to be zero.
      if (len >> 63) return Fail(st);
    }
    // Cleared first so that an unmasked frame does not inherit the previous frame's mask.
    std::memset(st->mask, 0, sizeof st->mask);
    if (masked) std::memcpy(st->mask, st->hdr + at, 4);
    st->mask_pos = 0;
    st->left = len;
    // Made ready for the next header now; hdr keeps this frame's bytes until that read begins.
    st->have = 0;
    st->need = 2;
    if ((st->hdr[0] & 0x70) != 0) return Fail(st);  // no extension was agreed
    // The final-fragment bit is not looked at: fragments and whole messages run together into one
    // byte stream.
    switch (st->hdr[0] & 0x0F) {
      case kContinuation:
      case kText:
      case kBinary:
        st->control = false;
        // An empty data frame leaves nothing to read, so Step moves on to the next header instead
        // of completing with zero bytes.
        return Step(st);
      case kClose:
        // The peer ends its stream; its close reason is not needed.
        st->peer_closed = true;
        st->left = 0;
        return Complete(st, asio::error::eof, 0);
      case kPing:
      case kPong:
        // Pings are not answered: the tunnel has its own keep-alives, and a pong
        // would have to be wedged between the frames of a write in flight.
        if (len > 125) return Fail(st);
        st->control = true;
        return Step(st);
      default:
        return Fail(st);
    }
  }

  std::shared_ptr<State> st_;
};

}  // namespace

// Checks the request line, then the headers, and reports the first thing wrong. The result holds
// copies, so it may outlive head.
Result<UpgradeRequest> ParseUpgradeRequest(std::string_view head) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return ProtocolError("no request line");
  const auto line = head.substr(0, line_end);
  if (!line.starts_with("GET ")) return ProtocolError("not a GET request");
  const auto target_end = line.find(' ', 4);
  if (target_end == std::string_view::npos || line.substr(target_end + 1).substr(0, 5) != "HTTP/") {
    return ProtocolError("bad request line");
  }
  // For "GET /t?x=1 HTTP/1.1" the second space is at 10, the target is "/t?x=1" and the path
  // becomes "/t".
  const auto target = line.substr(4, target_end - 4);
  if (!ContainsToken(Header(head, "Upgrade"), "websocket")) return ProtocolError("not an upgrade to websocket");
  if (!ContainsToken(Header(head, "Connection"), "upgrade")) return ProtocolError("no Connection: upgrade");
  if (Header(head, "Sec-WebSocket-Version") != "13") return ProtocolError("unsupported version");
  const auto key = Header(head, "Sec-WebSocket-Key");
  if (key.empty() || key.size() > 64) return ProtocolError("bad key");
  UpgradeRequest r;
  r.path = std::string(target.substr(0, target.find('?')));
  r.key = std::string(key);
  return r;
}

std::string UpgradeResponse(std::string_view key) {
  std::string text(key);
  text += kAcceptGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  // The 20 digest bytes encode to 28 characters. The call also writes a terminating zero, which n
  // does not count.
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "\r\n\r\n";
}

Awaitable<Result<net::ConnPtr>> AcceptTunnelWebSocket(net::ConnPtr conn, std::string path) {
  std::string buf;
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    char chunk[1024];
    // Each read is cut to what the limit leaves, so buf cannot pass kMaxUpgradeRequest; a full
    // buffer without a blank line is refused.
    const std::size_t room = std::min(sizeof chunk, kMaxUpgradeRequest - buf.size());
    if (room == 0) {
      conn->Close();
      co_return ProtocolError("upgrade request too long");
    }
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(chunk, room), kUseTuple);
    buf.append(chunk, n);
    // The whole buffer is searched again, as the blank line may be split between two reads.
    end = buf.find("\r\n\r\n");
    // An error that comes along with the end of the head is passed over, and the complete request
    // is still handled.
    if (ec && end == std::string::npos) {
      conn->Close();
      co_return Error::Wrap("websocket upgrade", Error::FromCode(ec));
    }
  }
  auto req = ParseUpgradeRequest(std::string_view(buf).substr(0, end + 4));
  if (!req) {
    conn->Close();
    co_return req.error();
  }
  if (req->path != path) {
    conn->Close();
    co_return ProtocolError("no tunnel at " + req->path);
  }
  // Kept in a named local because the write only refers to its bytes.
  const std::string answer = UpgradeResponse(req->key);
  auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(answer), kUseTuple);
  if (ec) {
    conn->Close();
    co_return Error::Wrap("websocket upgrade", Error::FromCode(ec));
  }
  // Frames the client sent right behind its request are not lost.
  auto framed = net::proxy::WithPrefix(std::move(conn), buf.substr(end + 4));
  co_return net::ConnPtr(std::make_unique<WebSocketServerConn>(std::move(framed)));
}

}  // namespace brindlow::ryxs
