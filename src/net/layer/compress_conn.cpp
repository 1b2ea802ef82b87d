#include "net/layer/compress_conn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/write.hpp>

#include "net/layer/layer_error.h"
#include "net/layer/layer_op.h"
#include "net/layer/snappy_codecs.h"
#include "net/layer/snappy_frame.h"

namespace brindlow::net {

namespace {

using layer::Next;
using layer::OpState;
using layer::PostComplete;
namespace sf = snappy_frame;

struct ReadSide : OpState {
  std::unique_ptr<sf::ReaderBuffers> rb;  // null once recycled
  BufferArray<asio::mutable_buffer> bufs;
  ErrorCode err;       // sticky: what every later read returns
  ErrorCode next_err;  // the next layer's error, acted on once the bytes before it are used
  bool initiating = false;
};

struct WriteSide : OpState {
  std::unique_ptr<sf::WriterBuffers> wb;  // null once recycled
  BufferArray<asio::const_buffer> bufs;
  std::size_t index = 0, offset = 0;  // where the next piece starts in bufs
  std::size_t left = 0;               // bytes of this call not yet sent
  const unsigned char* piece = nullptr;
  std::size_t piece_size = 0;
  std::size_t total = 0;
  bool compressed = false;
  ErrorCode err;  // sticky
};

class CompressConn final : public Conn {
 public:
  CompressConn(ConnPtr next, std::unique_ptr<sf::ReaderBuffers> rb, std::unique_ptr<sf::WriterBuffers> wb)
      : next_(std::move(next)), r_(std::make_shared<ReadSide>()), w_(std::make_shared<WriteSide>()) {
    r_->rb = std::move(rb);
    w_->wb = std::move(wb);
    r_->next = w_->next = next_.get();
    r_->ex = w_->ex = next_->get_executor();
  }
  ~CompressConn() override { r_->next = w_->next = nullptr; }

  executor_type get_executor() override { return next_->get_executor(); }
  Addr LocalAddr() const override { return next_->LocalAddr(); }
  Addr RemoteAddr() const override { return next_->RemoteAddr(); }

  // Gives the codecs back to their pools unless an operation still uses them.
  static void Recycle(const std::shared_ptr<ReadSide>& r, const std::shared_ptr<WriteSide>& w) {
    if (!r->Pending()) sf::PutReader(std::move(r->rb));
    if (!w->Pending()) sf::PutWriter(std::move(w->wb));
    r->rb.reset();
    w->wb.reset();
  }
  std::shared_ptr<ReadSide> r_state() const { return r_; }
  std::shared_ptr<WriteSide> w_state() const { return w_; }

 protected:
  // The writer holds nothing back, so closing it sends nothing; the Conn refuses
  // later writes. Then the stream underneath is closed.
  void DoClose() override { next_->Close(); }
  void DoCloseWrite() override { next_->CloseWrite(); }
  // The framing has no end marker: a graceful end is the next layer's.
  void DoShutdown(ShutdownHandler h) override { next_->async_shutdown(std::move(h)); }

  void DoRead(MutableBuffers bufs, IoHandler h) override {
    auto& r = *r_;
    r.Begin(std::move(h));
    if (!r.rb) return PostComplete(r_, make_error_code(LayerErrc::kRecycled), 0);
    r.bufs = BufferArray<asio::mutable_buffer>(bufs);
    r.initiating = true;
    Pump(r_);
    r.initiating = false;
  }

  void DoWrite(ConstBuffers bufs, IoHandler h) override {
    auto& w = *w_;
    w.Begin(std::move(h));
    if (!w.wb) return PostComplete(w_, make_error_code(LayerErrc::kRecycled), 0);
    if (w.err) return PostComplete(w_, w.err, 0);
    w.bufs = BufferArray<asio::const_buffer>(bufs);
    w.index = w.offset = 0;
    // One piece (one chunk) per call: a caller that writes more gets a partial count
    // and goes on with the rest, which encodes to the same chunks.
    w.left = std::min(w.bufs.TotalSize(), sf::kMaxBlockSize);
    w.total = 0;
    WritePiece(w_);
  }

 private:
  static void Finish(const std::shared_ptr<ReadSide>& r, ErrorCode ec, std::size_t n) {
    if (r->initiating) return PostComplete(r, ec, n);
    r->Complete(ec, n);
  }

  // Hands out decoded bytes, decoding chunks from the read-ahead buffer and reading
  // more from the next layer as needed.
  static void Pump(const std::shared_ptr<ReadSide>& r) {
    auto& b = *r->rb;
    for (;;) {
      if (b.dpos < b.dend) {
        const std::size_t n =
            asio::buffer_copy(r->bufs, asio::buffer(b.decoded.data() + b.dpos, b.dend - b.dpos));
        b.dpos += n;
        return Finish(r, {}, n);
      }
      if (r->err) return Finish(r, r->err, 0);

      std::size_t need = 1;  // while skipping, any further input helps
      if (b.skip != 0) {
        const std::size_t drop = std::min(b.skip, b.eend - b.epos);
        b.epos += drop;
        b.skip -= drop;
      }
      if (b.skip == 0) {
        auto step = sf::DecodeChunk(std::span(b.encoded).subspan(b.epos, b.eend - b.epos), b.seen_identifier,
                                    b.decoded);
        if (!step) {
          r->err = step.error().code();
          continue;
        }
        if (step->kind == sf::DecodeStep::kSkip) {
          b.skip = step->skip;
          continue;
        }
        if (step->kind == sf::DecodeStep::kData) {
          b.epos += step->consumed;
          b.dpos = 0;
          b.dend = step->produced;
          continue;
        }
        need = step->need;
      }

      // More input is needed.
      if (r->next_err) {
        const bool clean_end = r->next_err == asio::error::eof && b.epos == b.eend && b.skip == 0;
        // A stream that ends inside a chunk is corrupt, not merely finished.
        r->err = r->next_err == asio::error::eof && !clean_end ? make_error_code(LayerErrc::kSnappyCorrupt)
                                                               : r->next_err;
        continue;
      }
      const std::size_t have = b.eend - b.epos;
      if (b.epos != 0 && (have == 0 || b.encoded.size() - b.epos < need)) {
        std::memmove(b.encoded.data(), b.encoded.data() + b.epos, have);
        b.epos = 0;
        b.eend = have;
      }
      r->next->async_read_some(asio::buffer(b.encoded.data() + b.eend, b.encoded.size() - b.eend),
                               Next(r, &OnRead));
      return;
    }
  }

  static void OnRead(const std::shared_ptr<ReadSide>& r, ErrorCode ec, std::size_t n) {
    if (!r->rb) return r->Complete(make_error_code(LayerErrc::kRecycled), 0);
    r->rb->eend += n;
    // A read cancelled by the caller or a deadline leaves the buffered bytes whole;
    // only that call fails.
    if (ec == asio::error::operation_aborted || ec == asio::error::timed_out) {
      if (n == 0) return r->Complete(ec, 0);
    } else if (ec) {
      r->next_err = ec;
    }
    Pump(r);
  }

  // The next piece of the call's bytes: at most 64 KiB, taken in place when it lies
  // in one buffer, gathered into the writer's scratch buffer when it spans several.
  static void TakePiece(WriteSide& w) {
    w.piece_size = std::min(w.left, sf::kMaxBlockSize);
    const auto* bufs = w.bufs.begin();
    const auto* first = static_cast<const unsigned char*>(bufs[w.index].data()) + w.offset;
    if (bufs[w.index].size() - w.offset >= w.piece_size) {
      w.piece = first;
      w.offset += w.piece_size;
    } else {
      auto& scratch = w.wb->scratch;
      if (scratch.size() < sf::kMaxBlockSize) scratch.resize(sf::kMaxBlockSize);
      std::size_t got = 0;
      while (got < w.piece_size) {
        const std::size_t n = std::min(bufs[w.index].size() - w.offset, w.piece_size - got);
        std::memcpy(scratch.data() + got, static_cast<const unsigned char*>(bufs[w.index].data()) + w.offset, n);
        got += n;
        w.offset += n;
        if (w.offset == bufs[w.index].size() && got < w.piece_size) ++w.index, w.offset = 0;
      }
      w.piece = scratch.data();
    }
    if (w.index < w.bufs.count() && w.offset == bufs[w.index].size()) ++w.index, w.offset = 0;
  }

  // One piece of at most 64 KiB per chunk: a compressed chunk goes out in one
  // write; an uncompressed one in two, its headers and then the piece itself.
  static void WritePiece(const std::shared_ptr<WriteSide>& w) {
    auto& wb = *w->wb;
    TakePiece(*w);
    auto c = sf::EncodeChunk(std::span(w->piece, w->piece_size), !wb.wrote_identifier, wb.encoded);
    wb.wrote_identifier = true;
    w->compressed = c.compressed;
    asio::async_write(*w->next, asio::buffer(wb.encoded.data(), c.size), Next(w, &OnChunkWritten));
  }

  static void OnChunkWritten(const std::shared_ptr<WriteSide>& w, ErrorCode ec, std::size_t) {
    if (ec) return Fail(w, ec);
    if (!w->compressed) {
      asio::async_write(*w->next, asio::buffer(w->piece, w->piece_size), Next(w, &OnPieceWritten));
      return;
    }
    OnPieceWritten(w, {}, w->piece_size);
  }

  static void OnPieceWritten(const std::shared_ptr<WriteSide>& w, ErrorCode ec, std::size_t) {
    if (ec) return Fail(w, ec);
    w->total += w->piece_size;
    w->left -= w->piece_size;
    if (w->left == 0) return w->Complete({}, w->total);
    if (!w->wb) return Fail(w, make_error_code(LayerErrc::kRecycled));
    WritePiece(w);
  }

  static void Fail(const std::shared_ptr<WriteSide>& w, ErrorCode ec) {
    w->err = ec;
    w->Complete(ec, w->total);
  }

  ConnPtr next_;
  std::shared_ptr<ReadSide> r_;
  std::shared_ptr<WriteSide> w_;
};

}  // namespace

std::pair<ConnPtr, std::function<void()>> CompressStream(ConnPtr stream) {
  auto conn = std::make_unique<CompressConn>(std::move(stream), sf::TakeReader(), sf::TakeWriter());
  auto recycle = [r = conn->r_state(), w = conn->w_state()] { CompressConn::Recycle(r, w); };
  return {std::move(conn), std::move(recycle)};
}

ConnPtr CompressStreamUnpooled(ConnPtr stream) {
  return std::make_unique<CompressConn>(std::move(stream), std::make_unique<sf::ReaderBuffers>(),
                                        std::make_unique<sf::WriterBuffers>());
}

}  // namespace brindlow::net
