/*
 * Keeps used Snappy buffer sets for reuse in two mutex-guarded pools, one for readers and one for
 * writers. Taking hands the caller sole ownership of an idle set, or of a new one when none is
 * idle; putting resets the set before parking it. A reused set therefore starts with fresh
 * positions and flags, though its vectors keep their memory and old bytes.
 */
#include "net/layer/snappy_codecs.h"

#include <mutex>

#include "net/layer/snappy_frame.h"

namespace brindlow::net::snappy_frame {

ReaderBuffers::ReaderBuffers()
    : decoded(kMaxBlockSize), encoded(kChunkHeaderSize + MaxChunkBodySize()) {}

void ReaderBuffers::Reset() {
  dpos = dend = epos = eend = skip = 0;
  seen_identifier = false;
}

WriterBuffers::WriterBuffers() : encoded(MaxEncodedChunkSize()) {}

void WriterBuffers::Reset() { wrote_identifier = false; }

namespace {

// Idle codecs kept for reuse; more than this many are freed.
constexpr std::size_t kMaxIdle = 64;

template <class T>
struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<T>> idle;

  std::unique_ptr<T> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    // Built after the lock is released, so large allocations do not hold up other threads.
    return std::make_unique<T>();
  }
  void Put(std::unique_ptr<T> t) {
    if (!t) return;
    t->Reset();
    std::lock_guard lock(mu);
    // With 64 already idle, t is freed on return, after the unlock.
    if (idle.size() < kMaxIdle) idle.push_back(std::move(t));
  }
};

// Process lifetime, usable during static teardown.
Pool<ReaderBuffers>& Readers() {
  static auto* p = new Pool<ReaderBuffers>;
  return *p;
}
Pool<WriterBuffers>& Writers() {
  static auto* p = new Pool<WriterBuffers>;
  return *p;
}

}  // namespace

std::unique_ptr<ReaderBuffers> TakeReader() { return Readers().Take(); }
void PutReader(std::unique_ptr<ReaderBuffers> r) { Readers().Put(std::move(r)); }
std::unique_ptr<WriterBuffers> TakeWriter() { return Writers().Take(); }
void PutWriter(std::unique_ptr<WriterBuffers> w) { Writers().Put(std::move(w)); }

}  // namespace brindlow::net::snappy_frame
