#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "base/buffer_pool.h"
#include "net/layer_handlers.h"

namespace brindlow::net {

namespace {

// Each direction of the BIO pair holds a few records, so one write to the next layer
// carries several of them and a whole gathered write fits.
constexpr std::size_t kPairSize = 64 * 1024;
// Largest plaintext of one record, and the room a record may take in the pair.
constexpr std::size_t kMaxRecord = 16 * 1024;
constexpr std::size_t kRecordRoom = kMaxRecord + 1024;

ErrorCode SslError(int ssl_error) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) return ErrorCode(static_cast<int>(e), asio::error::get_ssl_category());
  if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_SSL) return asio::ssl::error::stream_truncated;
  return ErrorCode(ssl_error, asio::error::get_ssl_category());
}

Error HandshakeError(const ErrorCode& ec) { return Error::Wrap("tls handshake", Error::FromCode(ec)); }

}  // namespace

struct TlsConn::State {
  State(ConnPtr next, SSL_CTX* ctx)
      : inner(std::move(next)), ex(inner->get_executor()), net(layer_handlers::NetExecutorOf(ex, "TlsConn")), ssl(SSL_new(ctx)) {
    BIO* int_bio = nullptr;
    BIO_new_bio_pair(&int_bio, kPairSize, &ext, kPairSize);
    SSL_set_bio(ssl, int_bio, int_bio);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  }
  ~State() {
    SSL_free(ssl);  // frees the inner half of the pair
    BIO_free(ext);
  }


  ConnPtr inner;
  Executor ex;
  NetExecutor net;
  SSL* ssl;
  BIO* ext = nullptr;  // our half of the pair: records to and from the next layer
  bool handshake_done = false;
  bool in_call = false;  // inside DoRead/DoWrite/DoShutdown: completions must be posted

  // Read side.
  IoHandler read_h;
  BufferArray<asio::mutable_buffer> read_bufs;
  bool reading_inner = false;
  bool inner_eof = false;
  ErrorCode inner_read_error;
  asio::cancellation_signal in_cancel;

  // Write side (a write, a shutdown, or records the read side produced).
  IoHandler write_h;
  BufferArray<asio::const_buffer> write_bufs;
  std::size_t write_n = 0;
  ShutdownHandler shutdown_h;
  bool inner_shutdown_started = false;
  bool close_write_after_flush = false;
  bool writing_inner = false;
  ErrorCode inner_write_error;
  asio::cancellation_signal out_cancel;
  pool::Buffer gather;  // small gathered writes become one record
};

namespace {

using State = TlsConn::State;
using StatePtr = std::shared_ptr<State>;

using layer_handlers::Adopt;
using layer_handlers::Complete;
using layer_handlers::ForwardCancel;

void PumpOut(const StatePtr& sp);

void ReadStep(const StatePtr& sp);

void FillIn(const StatePtr& sp) {
  State& s = *sp;
  if (s.reading_inner) return;
  char* p = nullptr;
  const int space = BIO_nwrite0(s.ext, &p);
  if (space <= 0) {
    s.inner_read_error = asio::error::no_buffer_space;
    return ReadStep(sp);
  }
  s.reading_inner = true;
  s.inner->async_read_some(
      asio::buffer(p, static_cast<std::size_t>(space)),
      asio::bind_cancellation_slot(s.in_cancel.slot(), [sp](ErrorCode ec, std::size_t n) {
        State& s = *sp;
        s.reading_inner = false;
        if (n > 0) {
          char* q = nullptr;
          BIO_nwrite(s.ext, &q, static_cast<int>(n));
        }
        if (ec == asio::error::operation_aborted) {
          if (s.read_h) Complete(s, s.read_h, ec, std::size_t{0});
          return;
        }
        if (ec == asio::error::eof) {
          s.inner_eof = true;
        } else if (ec) {
          s.inner_read_error = ec;
        }
        ReadStep(sp);
      }));
}

void ReadStep(const StatePtr& sp) {
  State& s = *sp;
  if (!s.read_h) return;
  std::size_t total = 0;
  int err = SSL_ERROR_NONE;
  for (const auto& b : s.read_bufs) {
    std::size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(s.ssl, b.data(), b.size(), &got) != 1) {
      err = SSL_get_error(s.ssl, 0);
      break;
    }
    total += got;
    if (got < b.size()) break;
  }
  if (BIO_ctrl_pending(s.ext) > 0) PumpOut(sp);  // alerts or key updates the read produced
  if (total > 0) return Complete(s, s.read_h, ErrorCode{}, total);
  switch (err) {
    case SSL_ERROR_ZERO_RETURN:
      return Complete(s, s.read_h, ErrorCode(asio::error::eof), std::size_t{0});
    case SSL_ERROR_WANT_READ:
      if (s.inner_read_error) return Complete(s, s.read_h, s.inner_read_error, std::size_t{0});
      // The next layer ended without close_notify: the stream may have been cut.
      if (s.inner_eof) return Complete(s, s.read_h, ErrorCode(asio::ssl::error::stream_truncated), std::size_t{0});
      return FillIn(sp);
    default:
      return Complete(s, s.read_h, SslError(err), std::size_t{0});
  }
}

// Gives SSL as much of the pending write as the pair has room for; returns an error
// only when nothing could be taken.
ErrorCode FeedWrite(State& s) {
  auto write = [&](const void* data, std::size_t n) -> int {
    std::size_t done = 0;
    ERR_clear_error();
    if (SSL_write_ex(s.ssl, data, n, &done) != 1) return SSL_get_error(s.ssl, 0);
    s.write_n += done;
    return SSL_ERROR_NONE;
  };
  // Records go into the pair whole, so SSL never holds half of one back.
  if (BIO_ctrl_get_write_guarantee(SSL_get_wbio(s.ssl)) < kRecordRoom) return {};
  const std::size_t total = s.write_bufs.TotalSize();
  if (s.write_bufs.count() > 1 && total <= kMaxRecord) {
    // A frame header and its payload: one record, one write below.
    if (s.gather.size() == 0) s.gather = pool::Buffer(kMaxRecord);
    std::size_t n = 0;
    for (const auto& b : s.write_bufs) {
      std::memcpy(s.gather.data() + n, b.data(), b.size());
      n += b.size();
    }
    const int err = write(s.gather.data(), n);
    return err == SSL_ERROR_NONE ? ErrorCode{} : SslError(err);
  }
  for (const auto& b : s.write_bufs) {
    const auto* p = static_cast<const unsigned char*>(b.data());
    std::size_t left = b.size();
    while (left > 0 && BIO_ctrl_get_write_guarantee(SSL_get_wbio(s.ssl)) >= kRecordRoom) {
      const std::size_t before = s.write_n;
      const int err = write(p, std::min(left, kMaxRecord));
      if (err != SSL_ERROR_NONE) return s.write_n > 0 ? ErrorCode{} : SslError(err);
      p += s.write_n - before;
      left -= s.write_n - before;
    }
    if (left > 0) break;
  }
  return {};
}

// The pair is empty: whoever waited for the records to leave goes on.
void OnFlushed(const StatePtr& sp) {
  State& s = *sp;
  if (s.write_h) {
    if (s.write_n == 0) {
      if (auto ec = FeedWrite(s)) return Complete(s, s.write_h, ec, std::size_t{0});
      if (BIO_ctrl_pending(s.ext) > 0) return PumpOut(sp);
    }
    Complete(s, s.write_h, ErrorCode{}, s.write_n);
  }
  // The handler above may have written again: end only when everything has left.
  if (s.writing_inner || BIO_ctrl_pending(s.ext) > 0) return;
  if (s.close_write_after_flush) {
    s.close_write_after_flush = false;
    s.inner->CloseWrite();
  }
  if (s.shutdown_h && !s.inner_shutdown_started) {
    s.inner_shutdown_started = true;
    s.inner->async_shutdown(asio::bind_cancellation_slot(s.out_cancel.slot(), [sp](ErrorCode ec) {
      if (sp->shutdown_h) Complete(*sp, sp->shutdown_h, ec);
    }));
  }
}

void OnWriteFailed(const StatePtr& sp, ErrorCode ec) {
  State& s = *sp;
  if (s.write_h) Complete(s, s.write_h, ec, s.write_n);
  if (s.shutdown_h) Complete(s, s.shutdown_h, ec);
}

// Moves records from the pair to the next layer, one write at a time, until it is empty.
void PumpOut(const StatePtr& sp) {
  State& s = *sp;
  if (s.writing_inner) return;
  if (s.inner_write_error) return OnWriteFailed(sp, s.inner_write_error);
  char* p = nullptr;
  const int avail = BIO_nread0(s.ext, &p);
  if (avail <= 0) return OnFlushed(sp);
  s.writing_inner = true;
  s.inner->async_write_some(
      asio::buffer(p, static_cast<std::size_t>(avail)),
      asio::bind_cancellation_slot(s.out_cancel.slot(), [sp](ErrorCode ec, std::size_t n) {
        State& s = *sp;
        s.writing_inner = false;
        if (n > 0) {
          char* q = nullptr;
          BIO_nread(s.ext, &q, static_cast<int>(n));
        }
        if (ec) {
          // Records not sent stay in the pair: a cancelled write can be followed by another.
          if (ec != asio::error::operation_aborted) s.inner_write_error = ec;
          return OnWriteFailed(sp, ec);
        }
        PumpOut(sp);
      }));
}

// Handshake I/O: everything SSL produced goes out, then more input comes in.
Awaitable<ErrorCode> FlushForHandshake(State& s) {
  for (;;) {
    char* p = nullptr;
    const int avail = BIO_nread0(s.ext, &p);
    if (avail <= 0) co_return ErrorCode{};
    auto [ec, n] = co_await s.inner->async_write_some(asio::buffer(p, static_cast<std::size_t>(avail)), kUseTuple);
    if (n > 0) BIO_nread(s.ext, &p, static_cast<int>(n));
    if (ec) co_return ec;
  }
}

Awaitable<ErrorCode> FillForHandshake(State& s) {
  char* p = nullptr;
  const int space = BIO_nwrite0(s.ext, &p);
  if (space <= 0) co_return asio::error::no_buffer_space;
  auto [ec, n] = co_await s.inner->async_read_some(asio::buffer(p, static_cast<std::size_t>(space)), kUseTuple);
  if (n > 0) BIO_nwrite(s.ext, &p, static_cast<int>(n));
  if (ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
  co_return ec;
}

}  // namespace

TlsConn::TlsConn(ConnPtr inner, asio::ssl::context& ctx)
    : state_(std::make_shared<State>(std::move(inner), ctx.native_handle())) {}

// Pending inner operations hold the state; closing the next layer ends them rather than
// leaving them parked.
TlsConn::~TlsConn() { state_->inner->Close(); }

Conn::executor_type TlsConn::get_executor() { return state_->ex; }
Addr TlsConn::LocalAddr() const { return state_->inner->LocalAddr(); }
Addr TlsConn::RemoteAddr() const { return state_->inner->RemoteAddr(); }

Awaitable<Error> TlsConn::ClientHandshake(const std::string& server_name) {
  SSL* ssl = state_->ssl;
  SSL_set_connect_state(ssl);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);  // never talk to an unchecked server
  if (!server_name.empty()) {
    unsigned char ip[16];
    const bool is_ip = inet_pton(AF_INET, server_name.c_str(), ip) == 1 || inet_pton(AF_INET6, server_name.c_str(), ip) == 1;
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, server_name.c_str());
      SSL_set1_host(ssl, server_name.c_str());
    }
  }
  co_return co_await Handshake();
}

std::string TlsConn::ServerName() const {
  const char* name = SSL_get_servername(state_->ssl, TLSEXT_NAMETYPE_host_name);
  return name ? std::string(name) : std::string();
}

std::string TlsConn::NegotiatedProtocol() const {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(state_->ssl, &proto, &len);
  return proto ? std::string(reinterpret_cast<const char*>(proto), len) : std::string();
}

Awaitable<Error> TlsConn::ServerHandshake() {
  SSL_set_accept_state(state_->ssl);
  co_return co_await Handshake();
}

Awaitable<Error> TlsConn::Handshake() {
  auto sp = state_;
  State& s = *sp;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(s.ssl);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
    const ErrorCode failed = (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                                 ? ErrorCode{}
                                 : SslError(err);
    // Also sends the alert of a failed handshake.
    const ErrorCode sent = co_await FlushForHandshake(s);
    if (failed) co_return HandshakeError(failed);
    if (sent) co_return HandshakeError(sent);
    if (r == 1) {
      s.handshake_done = true;
      co_return Error{};
    }
    if (err == SSL_ERROR_WANT_READ) {
      if (auto ec = co_await FillForHandshake(s)) co_return HandshakeError(ec);
    }
  }
}

void TlsConn::DoRead(MutableBuffers b, IoHandler h) {
  State& s = *state_;
  s.read_bufs = BufferArray<asio::mutable_buffer>(b);
  Adopt(s.read_h, std::move(h));
  ForwardCancel(s.read_h, s.in_cancel);
  s.in_call = true;
  ReadStep(state_);
  s.in_call = false;
}

void TlsConn::DoWrite(ConstBuffers b, IoHandler h) {
  State& s = *state_;
  s.write_bufs = BufferArray<asio::const_buffer>(b);
  s.write_n = 0;
  Adopt(s.write_h, std::move(h));
  ForwardCancel(s.write_h, s.out_cancel);
  s.in_call = true;
  if (s.inner_write_error) {
    OnWriteFailed(state_, s.inner_write_error);
  } else if (auto ec = FeedWrite(s); ec && s.write_n == 0) {
    Complete(s, s.write_h, ec, std::size_t{0});
  } else {
    PumpOut(state_);
  }
  s.in_call = false;
}

void TlsConn::DoClose() { state_->inner->Close(); }

void TlsConn::DoCloseWrite() {
  State& s = *state_;
  if (s.handshake_done) {
    ERR_clear_error();
    SSL_shutdown(s.ssl);  // queues close_notify; the peer's is read by the read side
  }
  s.close_write_after_flush = true;
  PumpOut(state_);
}

void TlsConn::DoShutdown(ShutdownHandler h) {
  State& s = *state_;
  if (s.handshake_done) {
    ERR_clear_error();
    SSL_shutdown(s.ssl);
  }
  Adopt(s.shutdown_h, std::move(h));
  ForwardCancel(s.shutdown_h, s.out_cancel);
  s.in_call = true;
  PumpOut(state_);
  s.in_call = false;
}

}  // namespace brindlow::net
