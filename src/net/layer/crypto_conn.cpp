#include "net/layer/crypto_conn.h"

#include <cstring>
#include <optional>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/buffer_pool.h"
#include "net/layer/aes_cfb.h"
#include "net/layer/layer_op.h"

namespace brindlow::net {

namespace {

using layer::Next;
using layer::OpState;
using layer::PostComplete;
using layer::Prefix;

// Bytes encrypted per write call (as a TLS record): a call completes only once its
// ciphertext is all written, so it stays small enough that a peer which stops reading
// still lets the first calls through.
constexpr std::size_t kMaxPlainPerWrite = 16 * 1024;

// Errors after which the stream is still whole: the operation was cancelled (by the
// caller or a deadline) before it moved any byte.
bool Transient(const ErrorCode& ec, std::size_t n) {
  return n == 0 && (ec == asio::error::operation_aborted || ec == asio::error::timed_out);
}

struct ReadSide : OpState {
  StreamKey key;
  StreamIV iv;
  std::size_t iv_have = 0;    // bytes of the peer's IV read so far
  std::optional<AesCfb> cfb;  // made once the peer's IV is in
  BufferArray<asio::mutable_buffer> bufs;
  ErrorCode err;  // sticky
};

struct WriteSide : OpState {
  WriteSide(const StreamKey& key, const StreamIV& v) : iv(v), cfb(key, v, AesCfb::Mode::kEncrypt) {}
  StreamIV iv;
  AesCfb cfb;
  bool iv_sent = false;
  pool::Buffer out;
  std::size_t header = 0;  // IV bytes in front of this write's ciphertext
  std::size_t plain = 0;   // caller's bytes in this write
  ErrorCode err;           // sticky
};

class CryptoConn final : public Conn {
 public:
  CryptoConn(Conn& next, ConnPtr owned, const StreamKey& key, const StreamIV& write_iv)
      : next_(next), owned_(std::move(owned)), r_(std::make_shared<ReadSide>()),
        w_(std::make_shared<WriteSide>(key, write_iv)) {
    r_->key = key;
    r_->next = w_->next = &next_;
    r_->ex = w_->ex = next_.get_executor();
  }
  ~CryptoConn() override { r_->next = w_->next = nullptr; }

  executor_type get_executor() override { return next_.get_executor(); }
  Addr LocalAddr() const override { return next_.LocalAddr(); }
  Addr RemoteAddr() const override { return next_.RemoteAddr(); }

 protected:
  void DoClose() override { next_.Close(); }
  void DoCloseWrite() override { next_.CloseWrite(); }
  // No end marker of its own: a graceful end is the next layer's.
  void DoShutdown(ShutdownHandler h) override { next_.async_shutdown(std::move(h)); }

  std::pair<ErrorCode, std::size_t> DoTryRead(MutableBuffers bufs) override {
    auto& r = *r_;
    if (r.err) return {r.err, 0};
    if (!r.cfb) return {asio::error::would_block, 0};  // the peer's IV comes through DoRead
    auto [ec, n] = next_.TryReadSome(bufs);
    Decrypt(r, bufs, n);
    if (ec && ec != asio::error::would_block && !Transient(ec, n)) r.err = ec;
    return {ec, n};
  }

  // Encrypts, offers the ciphertext to the next layer, and takes the key stream back to
  // the end of what it took: bytes it refused were never sent, so they were never
  // encrypted as far as the peer is concerned.
  std::pair<ErrorCode, std::size_t> DoTryWrite(ConstBuffers bufs) override {
    auto& w = *w_;
    if (w.err) return {w.err, 0};
    if (!w.iv_sent || !w.cfb.Rewindable()) return {asio::error::would_block, 0};
    if (w.out.size() == 0) w.out = pool::Buffer(w.iv.size() + kMaxPlainPerWrite);
    const auto start = w.cfb.Tell();
    const std::size_t plain = EncryptInto(w, bufs, 0);
    const asio::const_buffer cipher(w.out.data(), plain);
    auto [ec, n] = next_.TryWriteSome(std::span(&cipher, 1));
    if (n < plain) {
      w.cfb.Seek(start);
      EncryptInto(w, Prefix(bufs, n).span(), 0);
    }
    if (ec && ec != asio::error::would_block && !Transient(ec, n)) w.err = ec;
    return {ec, n};
  }

  void DoRead(MutableBuffers bufs, IoHandler h) override {
    auto& r = *r_;
    r.Begin(std::move(h));
    if (r.err) return PostComplete(r_, r.err, 0);
    r.bufs = BufferArray<asio::mutable_buffer>(bufs);
    if (!r.cfb) {
      next_.async_read_some(asio::buffer(r.iv.data() + r.iv_have, r.iv.size() - r.iv_have), Next(r_, &OnIV));
      return;
    }
    next_.async_read_some(r.bufs, Next(r_, &OnRead));
  }

  void DoWrite(ConstBuffers bufs, IoHandler h) override {
    auto& w = *w_;
    w.Begin(std::move(h));
    if (w.err) return PostComplete(w_, w.err, 0);
    if (w.out.size() == 0) w.out = pool::Buffer(w.iv.size() + kMaxPlainPerWrite);
    // The IV goes out in front of the first ciphertext, in the same write.
    w.header = w.iv_sent ? 0 : w.iv.size();
    if (w.header != 0) std::memcpy(w.out.data(), w.iv.data(), w.header);
    w.iv_sent = true;
    w.plain = EncryptInto(w, bufs, w.header);
    asio::async_write(next_, asio::buffer(w.out.data(), w.header + w.plain), Next(w_, &OnWritten));
  }

 private:
  // Encrypts up to kMaxPlainPerWrite bytes of bufs into w.out at offset `at`.
  static std::size_t EncryptInto(WriteSide& w, ConstBuffers bufs, std::size_t at) {
    std::size_t plain = 0;
    for (const auto& b : bufs) {
      const std::size_t n = std::min(b.size(), kMaxPlainPerWrite - plain);
      w.cfb.Apply(static_cast<const unsigned char*>(b.data()), w.out.data() + at + plain, n);
      plain += n;
      if (plain == kMaxPlainPerWrite) break;
    }
    return plain;
  }

  // Decrypts in place the first n bytes read into bufs.
  static void Decrypt(ReadSide& r, std::span<const asio::mutable_buffer> bufs, std::size_t n) {
    for (const auto& b : bufs) {
      if (n == 0) break;
      const std::size_t k = std::min(n, b.size());
      r.cfb->Apply(std::span(static_cast<unsigned char*>(b.data()), k));
      n -= k;
    }
  }

  static void OnIV(const std::shared_ptr<ReadSide>& r, ErrorCode ec, std::size_t n) {
    r->iv_have += n;
    if (ec) {  // e.g. the peer ended before its IV: nothing to decrypt
      if (!Transient(ec, 0)) r->err = ec;
      return r->Complete(ec, 0);
    }
    if (r->iv_have < r->iv.size()) {
      r->next->async_read_some(asio::buffer(r->iv.data() + r->iv_have, r->iv.size() - r->iv_have), Next(r, &OnIV));
      return;
    }
    r->cfb.emplace(r->key, r->iv, AesCfb::Mode::kDecrypt);
    r->next->async_read_some(r->bufs, Next(r, &OnRead));
  }

  static void OnRead(const std::shared_ptr<ReadSide>& r, ErrorCode ec, std::size_t n) {
    Decrypt(*r, r->bufs.span(), n);
    if (ec && !Transient(ec, n)) r->err = ec;
    r->Complete(ec, n);
  }

  static void OnWritten(const std::shared_ptr<WriteSide>& w, ErrorCode ec, std::size_t n) {
    if (ec) {
      w->err = ec;
      return w->Complete(ec, n > w->header ? n - w->header : 0);
    }
    w->Complete({}, w->plain);
  }

  Conn& next_;
  ConnPtr owned_;  // null when the stream is borrowed
  std::shared_ptr<ReadSide> r_;
  std::shared_ptr<WriteSide> w_;
};

Result<ConnPtr> Make(Conn& next, ConnPtr owned, std::string_view secret) {
  auto iv = NewStreamIV();
  if (!iv) return iv.error();
  return ConnPtr(std::make_unique<CryptoConn>(next, std::move(owned), DeriveStreamKey(secret), *iv));
}

}  // namespace

Result<ConnPtr> NewCryptoReadWriter(Conn& stream, std::string_view secret) { return Make(stream, nullptr, secret); }

Result<ConnPtr> EncryptStream(ConnPtr stream, std::string_view secret) {
  Conn& next = *stream;
  return Make(next, std::move(stream), secret);
}

}  // namespace brindlow::net
