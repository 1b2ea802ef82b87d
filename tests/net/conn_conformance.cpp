/*
 * Runs the same behavioural checks against whatever pair of connections the test parameter makes.
 * A test builds a Harness, which creates the pair on its own io_context and runs a coroutine over
 * both ends. One that needs an operation in flight spawns it detached, yields to the loop until it
 * is parked, acts, then waits until a flag reports completion. Where the parameter says the peer
 * cannot see an end of stream, tests count bytes or skip that check instead of reading to EOF.
 */
#include "net/conn_conformance.h"

#include <array>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/error.h"
#include "base/time.h"
#include "support/run.h"

namespace brindlow::net::test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// More than any layer buffers between two ends (loopback TCP autotunes to a few MiB per
// side), so a writer whose peer does not read surely blocks.
constexpr std::size_t kBeyondBuffering = 32 << 20;

// Gives the same bytes for the same n and seed, so the received data can be compared with the
// original and a shift or swap shows up. The arithmetic is unsigned and may wrap; the top byte is
// taken because the low bits of such a generator repeat after short periods.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A failure, including an end of stream before n bytes, is thrown from the co_await by
// use_awaitable, so a returned string is complete.
Awaitable<std::string> ReadExactly(Conn& c, std::size_t n) {
  std::string got(n, '\0');
  co_await asio::async_read(c, asio::buffer(got), asio::use_awaitable);
  co_return got;
}

// Sends data from one end and returns what the other end received.
Awaitable<std::string> Transfer(Conn& from, Conn& to, const std::string& data) {
  // Both halves have to run together: data larger than the buffers in between would leave a lone
  // write waiting for a reader that has not started. If either side throws, && cancels the other
  // and passes the error on.
  auto [sent, got] =
      co_await (asio::async_write(from, asio::buffer(data), asio::use_awaitable) && ReadExactly(to, data.size()));
  EXPECT_EQ(sent, data.size());
  co_return got;
}

// Reads until the stream ends; returns what came and the error that ended it.
Awaitable<std::pair<std::string, ErrorCode>> ReadToEnd(Conn& c) {
  std::string got;
  char buf[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
    // Appended before ec is looked at, so bytes delivered together with the error are not lost.
    got.append(buf, n);
    if (ec) co_return std::pair{std::move(got), ec};
  }
}

bool IsKind(const ErrorCode& ec, const ErrorKind& kind) { return Error::FromCode(ec).Is(kind); }

// Writes kBeyondBuffering bytes to c (whose peer does not read) until something stops it;
// `progress` counts the bytes accepted so far.
Awaitable<ErrorCode> WriteUntilStopped(Conn& c, std::size_t& progress, asio::cancellation_slot slot = {}) {
  std::vector<char> big(kBeyondBuffering, 'w');
  auto [ec, n] = co_await asio::async_write(
      c, asio::buffer(big),
      [&](const ErrorCode& e, std::size_t done) -> std::size_t {
        // Asio calls this condition with 0 before the first write and again after each partial
        // one, which makes progress visible while the whole operation is still running. The result
        // is the size offered next: after 1 MiB it is the remaining 31 MiB, and 0 ends the write
        // on an error or when nothing is left.
        progress = done;
        return e ? 0 : big.size() - done;
      },
      asio::bind_cancellation_slot(slot, kUseTuple));
  co_return ec;
}

// Yields until the writer has accepted some bytes and then stalled for a few turns of
// the loop (its write is parked). The assertions made afterwards hold either way.
Awaitable<void> UntilWriterStalls(const std::size_t& progress) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t last = 0;
  int still = 0;
  while (still < 8) {
    co_await asio::post(ex, asio::use_awaitable);
    // Counts turns in a row without change and starts over on any new byte. A progress of 0 does
    // not count, since the writer may not have started; a writer that never gets a byte accepted
    // would therefore keep this loop going.
    still = (progress > 0 && progress == last) ? still + 1 : 0;
    last = progress;
  }
}

class Harness {
 public:
  explicit Harness(const ConnCase& c) : case_(c) {}
  // The ends are released while io_ is still alive, because closing them may queue handlers on it.
  // The restart is needed since a finished run leaves the context stopped, and poll would then
  // return without running anything.
  ~Harness() {
    pair_.a.reset();
    pair_.b.reset();
    pair_.keep.reset();
    io_.restart();
    io_.poll();  // completions of the closes
  }

  // Makes the pair, then runs body(a, b) on the io_context to completion.
  template <class Body>
  void Run(Body body) {
    brindlow::test::RunAsync(io_, [&]() -> Awaitable<void> {
      pair_ = co_await case_.make();
      EXPECT_TRUE(pair_.a && pair_.b);
      // EXPECT_ records the failure but continues, so the null case has to leave before the
      // dereference.
      if (!pair_.a || !pair_.b) co_return;
      co_await body(*pair_.a, *pair_.b);
    });
  }

  asio::io_context& io() { return io_; }
  ConnPair& pair() { return pair_; }

 private:
  const ConnCase& case_;
  asio::io_context io_;
  ConnPair pair_;
};

TEST_P(ConnConformance, LargeTransferBothWaysAtOnce) {
  Harness h(GetParam());
  h.Run([](Conn& a, Conn& b) -> Awaitable<void> {
    // Sizes and seeds differ per direction, so bytes that end up in the wrong stream cannot match.
    // Two writes and two reads are in flight at once, which a layer that lets one direction hold
    // up the other would not survive.
    const auto there = Pattern(4 << 20, 1), back = Pattern(3 << 20, 2);
    auto [got_there, got_back] = co_await (Transfer(a, b, there) && Transfer(b, a, back));
    EXPECT_TRUE(got_there == there) << "bytes a->b differ";
    EXPECT_TRUE(got_back == back) << "bytes b->a differ";
  });
}

TEST_P(ConnConformance, GatheredWriteLeavesInOneCallAndArrivesTogether) {
  Harness h(GetParam());
  h.Run([](Conn& a, Conn& b) -> Awaitable<void> {
    const std::string header = "HDR:7", payload = Pattern(1000, 3), trailer = "END";
    const std::array<asio::const_buffer, 3> parts = {asio::buffer(header), asio::buffer(payload), asio::buffer(trailer)};
    const std::size_t total = header.size() + payload.size() + trailer.size();
    // A single async_write_some, because async_write would repeat short writes and hide them. The
    // three parts add up to 5 + 1000 + 3 = 1008 bytes.
    auto [wec, written] = co_await a.async_write_some(parts, kUseTuple);
    EXPECT_FALSE(wec) << wec.message();
    EXPECT_EQ(written, total) << "a small gathered write must go out whole in one call";

    // One read after the write gets the whole frame, not the header alone.
    std::string first(4096, '\0');
    auto [rec, got] = co_await b.async_read_some(asio::buffer(first), kUseTuple);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(first.substr(0, got), header + payload + trailer);

    // A sequence longer than one call takes still arrives whole and in order, and reads
    // scatter into several buffers.
    std::vector<std::string> pieces;
    std::vector<asio::const_buffer> seq;
    // Pieces of 7 to 46 bytes, 1060 in all. They are all created before the buffers are taken, as
    // growth of the vector moves the strings and can leave earlier pointers dangling.
    for (int i = 0; i < 40; ++i) pieces.push_back(Pattern(7 + i, 10 + i));
    std::string all;
    for (auto& p : pieces) seq.push_back(asio::buffer(p)), all += p;
    std::string head(5, '\0'), rest(all.size() - 5, '\0');
    const std::array<asio::mutable_buffer, 2> into = {asio::buffer(head), asio::buffer(rest)};
    auto [moved, landed] =
        co_await (asio::async_write(a, seq, asio::use_awaitable) && asio::async_read(b, into, asio::use_awaitable));
    EXPECT_EQ(moved, all.size());
    EXPECT_EQ(landed, all.size());
    EXPECT_TRUE(head + rest == all);

    // Empty operations complete at once, as on sockets.
    auto [eec, en] = co_await a.async_write_some(asio::const_buffer(), kUseTuple);
    EXPECT_FALSE(eec);
    EXPECT_EQ(en, 0u);
  });
}

TEST_P(ConnConformance, HalfCloseEndsOneDirectionOnly) {
  // CloseWrite() and the graceful shutdown must both give the peer EOF after the data,
  // while the other direction keeps working.
  for (bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "async_shutdown" : "CloseWrite");
    Harness h(GetParam());
    const bool peer_sees_end = GetParam().peer_sees_end;
    h.Run([graceful, peer_sees_end](Conn& a, Conn& b) -> Awaitable<void> {
      co_await asio::async_write(a, asio::buffer(std::string("request")), asio::use_awaitable);
      if (graceful) {
        auto [sec] = co_await a.async_shutdown(kUseTuple);
        EXPECT_FALSE(sec) << sec.message();
      } else {
        a.CloseWrite();
      }
      // With no end to wait for, the peer can only be asked for the 7 bytes of the request.
      if (peer_sees_end) {
        auto [req, req_end] = co_await ReadToEnd(b);
        EXPECT_EQ(req, "request");
        EXPECT_EQ(req_end, asio::error::eof) << req_end.message();
      } else {
        EXPECT_EQ(co_await ReadExactly(b, 7), "request");
      }

      auto [wec, wn] = co_await a.async_write_some(asio::buffer("late", 4), kUseTuple);
      EXPECT_TRUE(IsKind(wec, errkind::kClosed)) << "write after half-close: " << wec.message();

      const auto reply = Pattern(200000, 4);
      // Kept in a named variable because the coroutine reaches its captures through the lambda
      // object, which must live until the coroutine has finished.
      auto send_reply = [&]() -> Awaitable<void> {
        co_await asio::async_write(b, asio::buffer(reply), asio::use_awaitable);
        b.CloseWrite();
      };
      if (!peer_sees_end) {
        auto resp = co_await (send_reply() && ReadExactly(a, reply.size()));
        EXPECT_TRUE(resp == reply);
        co_return;
      }
      auto [resp, resp_end] = co_await (send_reply() && ReadToEnd(a));
      EXPECT_TRUE(resp == reply);
      EXPECT_EQ(resp_end, asio::error::eof) << resp_end.message();
    });
  }
}

TEST_P(ConnConformance, UseAfterLocalCloseFailsAsClosed) {
  Harness h(GetParam());
  h.Run([](Conn& a, Conn&) -> Awaitable<void> {
    EXPECT_FALSE(a.IsClosed());
    a.Close();
    a.Close();  // idempotent
    EXPECT_TRUE(a.IsClosed());
    char buf[8];
    auto [rec, rn] = co_await a.async_read_some(asio::buffer(buf), kUseTuple);
    EXPECT_TRUE(IsKind(rec, errkind::kClosed)) << rec.message();
    auto [wec, wn] = co_await a.async_write_some(asio::buffer("x", 1), kUseTuple);
    EXPECT_TRUE(IsKind(wec, errkind::kClosed)) << wec.message();
    auto [sec] = co_await a.async_shutdown(kUseTuple);
    EXPECT_TRUE(IsKind(sec, errkind::kClosed)) << sec.message();
  });
}

TEST_P(ConnConformance, CloseEndsPendingOperationsAsClosedAndThePeerSeesTheEnd) {
  Harness h(GetParam());
  h.Run([peer_sees_end = GetParam().peer_sees_end](Conn& a, Conn& b) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The spawned coroutines write to these through references, so the body must not return before
    // both flags are set; the loop after the drain sees to that.
    ErrorCode read_ec, write_ec;
    std::size_t progress = 0;
    bool read_done = false, write_done = false;
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          char buf[64];
          std::tie(read_ec, std::ignore) = co_await a.async_read_some(asio::buffer(buf), kUseTuple);
          read_done = true;
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          write_ec = co_await WriteUntilStopped(a, progress);
          write_done = true;
        },
        asio::detached);
    // The close is meant to hit operations that are already parked, so the writer first fills
    // everything between the ends; the two checks that follow confirm that neither has finished.
    co_await UntilWriterStalls(progress);
    EXPECT_FALSE(read_done);
    EXPECT_FALSE(write_done);
    a.Close();
    // The peer drains what got through and then sees the end (EOF, reset or truncation).
    if (peer_sees_end) {
      auto [got, end] = co_await ReadToEnd(b);
      EXPECT_TRUE(end) << "the peer's read must end after a close";
    }
    while (!read_done || !write_done) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(IsKind(read_ec, errkind::kClosed)) << "pending read: " << read_ec.message();
    EXPECT_TRUE(IsKind(write_ec, errkind::kClosed)) << "pending write: " << write_ec.message();
    EXPECT_FALSE(IsKind(read_ec, errkind::kCanceled));
  });
}

TEST_P(ConnConformance, CancellingPendingOperationsAbortsThemOnly) {
  Harness h(GetParam());
  h.Run([](Conn& a, Conn& b) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // One signal per operation, because a slot holds a single handler. They are declared ahead of
    // the coroutines and must outlive the operations bound to them.
    asio::cancellation_signal read_cancel, write_cancel;
    ErrorCode read_ec, write_ec;
    bool read_done = false, write_done = false;
    std::size_t progress = 0;
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          char buf[64];
          std::tie(read_ec, std::ignore) = co_await a.async_read_some(
              asio::buffer(buf), asio::bind_cancellation_slot(read_cancel.slot(), kUseTuple));
          read_done = true;
        },
        asio::detached);
    // Lets the read start first; a signal emitted while its slot is empty does nothing and is not
    // remembered.
    co_await asio::post(ex, asio::use_awaitable);
    read_cancel.emit(asio::cancellation_type::terminal);
    while (!read_done) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(read_ec, asio::error::operation_aborted) << read_ec.message();

    // The connection is intact after a cancelled read.
    co_await asio::async_write(b, asio::buffer(std::string("after")), asio::use_awaitable);
    EXPECT_EQ(co_await ReadExactly(a, 5), "after");

    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          write_ec = co_await WriteUntilStopped(a, progress, write_cancel.slot());
          write_done = true;
        },
        asio::detached);
    co_await UntilWriterStalls(progress);
    write_cancel.emit(asio::cancellation_type::terminal);
    while (!write_done) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(write_ec, asio::error::operation_aborted) << write_ec.message();
    // Part of the cancelled write has already been accepted, so the stream content is not checked
    // further, just that the connection itself stays open.
    EXPECT_FALSE(a.IsClosed());
  });
}

TEST_P(ConnConformance, ReadDeadlineTimesOutDistinctlyAndCanBeLifted) {
  Harness h(GetParam());
  h.Run([](Conn& a, Conn& b) -> Awaitable<void> {
    char buf[16];
    a.SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
    auto [ec, n] = co_await a.async_read_some(asio::buffer(buf), kUseTuple);
    EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
    EXPECT_TRUE(IsKind(ec, errkind::kTimeout));
    EXPECT_FALSE(IsKind(ec, errkind::kClosed));
    EXPECT_FALSE(a.IsClosed());

    // A passed deadline fails later reads at once, until it is moved.
    auto [again, n2] = co_await a.async_read_some(asio::buffer(buf), kUseTuple);
    EXPECT_EQ(again, asio::error::timed_out);

    // A default time point lifts the deadline; without it the read below would time out at once.
    a.SetReadDeadline({});
    co_await asio::async_write(b, asio::buffer(std::string("alive")), asio::use_awaitable);
    EXPECT_EQ(co_await ReadExactly(a, 5), "alive");
  });
}

TEST_P(ConnConformance, DeadlineSetDuringAReadAppliesToIt) {
  Harness h(GetParam());
  h.Run([](Conn& a, Conn&) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ErrorCode ec;
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          char buf[16];
          std::tie(ec, std::ignore) = co_await a.async_read_some(asio::buffer(buf), kUseTuple);
          done = true;
        },
        asio::detached);
    // Gives the read a turn to become pending, so the deadline arrives after it started and has to
    // be applied to an operation already in flight.
    co_await asio::post(ex, asio::use_awaitable);
    a.SetDeadline(std::chrono::steady_clock::now() + 20ms);
    while (!done) co_await Sleep(5ms);
    EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
  });
}

TEST_P(ConnConformance, LiftedDeadlineDoesNotFire) {
  Harness h(GetParam());
  h.Run([](Conn& a, Conn& b) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::string got;
    ErrorCode ec;
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          char buf[16];
          auto [e, n] = co_await a.async_read_some(asio::buffer(buf), kUseTuple);
          ec = e;
          got.assign(buf, n);
          done = true;
        },
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    // Armed and lifted with no suspension between, so a busy machine cannot let the
    // first deadline pass before it is lifted.
    a.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    // Replacing is the case under test: a timer left over from the first call would end the read
    // during the sleep, and done would be true.
    a.SetReadDeadline(std::chrono::steady_clock::now() + 1h);
    co_await Sleep(100ms);  // well past the first deadline
    EXPECT_FALSE(done);
    co_await asio::async_write(b, asio::buffer(std::string("late")), asio::use_awaitable);
    while (!done) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, "late");
  });
}

TEST_P(ConnConformance, WriteDeadlineEndsABlockedWrite) {
  Harness h(GetParam());
  h.Run([](Conn& a, Conn&) -> Awaitable<void> {
    std::size_t progress = 0;
    // An absolute time covers the composed write as a whole, however many partial writes it takes;
    // a limit per step would start again with each.
    a.SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
    auto ec = co_await WriteUntilStopped(a, progress);
    EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
    EXPECT_TRUE(IsKind(ec, errkind::kTimeout));
    EXPECT_LT(progress, kBeyondBuffering);
  });
}

// Writes data in odd-sized pieces, each offered first without waiting (a layer may take
// part of it), the rest through an operation; then half-closes.
Awaitable<void> WriteTryingFirst(Conn& c, const std::string& data) {
  std::size_t at = 0, piece = 10007;
  while (at < data.size()) {
    const asio::const_buffer next(data.data() + at, std::min(piece, data.size() - at));
    auto [ec, n] = c.TryWriteSome(std::span(&next, 1));
    if (ec == asio::error::would_block) {
      std::tie(ec, n) = co_await c.async_write_some(next, kUseTuple);
    }
    EXPECT_FALSE(ec) << ec.message();
    // EXPECT_ does not stop the loop, and after a failure there is no point in offering more.
    if (ec) co_return;
    // Counts what was taken, not what was offered, so the next offer begins at the first byte left
    // over.
    at += n;
    piece = piece == 10007 ? 65521 : 10007;
  }
  c.CloseWrite();
}

// Reads to the end (or, where the peer cannot mark it, `expected` bytes), without
// waiting while data is there.
Awaitable<std::pair<std::string, ErrorCode>> ReadTryingFirst(Conn& c, std::size_t expected = 0) {
  std::string got;
  char buf[16 * 1024];
  const asio::mutable_buffer space(buf, sizeof buf);
  for (;;) {
    auto [ec, n] = c.TryReadSome(std::span(&space, 1));
    if (ec == asio::error::would_block) {
      EXPECT_EQ(n, 0u);
      std::tie(ec, n) = co_await c.async_read_some(space, kUseTuple);
    }
    got.append(buf, n);
    if (ec) co_return std::pair{std::move(got), ec};
    // The EOF is made up here so that callers can check one end condition in both modes. An
    // expected of 0 means read to the real end.
    if (expected != 0 && got.size() >= expected) co_return std::pair{std::move(got), ErrorCode(asio::error::eof)};
  }
}

TEST_P(ConnConformance, TryOperationsMoveTheSameBytesAsOperations) {
  // Enough to fill every buffer between the ends, so that offers are refused or taken
  // in part, as a fast copy meets them.
  Harness h(GetParam());
  h.Run([peer_sees_end = GetParam().peer_sees_end](Conn& a, Conn& b) -> Awaitable<void> {
    const auto data = Pattern(12 << 20, 7);
    auto [received, end] = co_await (WriteTryingFirst(a, data) && ReadTryingFirst(b, peer_sees_end ? 0 : data.size()));
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "bytes differ";
  });
}

TEST_P(ConnConformance, TryOperationsFollowTheConnectionState) {
  Harness h(GetParam());
  h.Run([](Conn& a, Conn& b) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    char buf[64];
    const asio::mutable_buffer space(buf, sizeof buf);
    const asio::const_buffer word("word", 4);

    auto [idle_ec, idle_n] = a.TryReadSome(std::span(&space, 1));
    EXPECT_EQ(idle_ec, asio::error::would_block) << "nothing was sent: " << idle_ec.message();
    EXPECT_EQ(idle_n, 0u);
    auto [empty_ec, empty_n] = a.TryWriteSome(std::span<const asio::const_buffer>());
    EXPECT_FALSE(empty_ec) << empty_ec.message();
    EXPECT_EQ(empty_n, 0u);

    // Not beside an operation of the same direction.
    bool read_done = false;
    std::string got;
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          got = co_await ReadExactly(a, 4);
          read_done = true;
        },
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    // ReadExactly has its read parked, so a second reader would compete for the same bytes. The
    // refusal must leave the parked read intact, which is why it still receives the whole word.
    auto [busy_ec, busy_n] = a.TryReadSome(std::span(&space, 1));
    EXPECT_EQ(busy_ec, asio::error::in_progress) << busy_ec.message();
    co_await asio::async_write(b, word, asio::use_awaitable);
    while (!read_done) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(got, "word");

    a.SetReadDeadline(std::chrono::steady_clock::now() - 1ms);
    auto [late_ec, late_n] = a.TryReadSome(std::span(&space, 1));
    EXPECT_EQ(late_ec, asio::error::timed_out) << late_ec.message();
    // Lifted so that the read after Close() fails because of the close and not the deadline.
    a.SetReadDeadline({});

    a.CloseWrite();
    auto [half_ec, half_n] = a.TryWriteSome(std::span(&word, 1));
    EXPECT_TRUE(IsKind(half_ec, errkind::kClosed)) << "write after half-close: " << half_ec.message();

    a.Close();
    auto [rclosed, rn] = a.TryReadSome(std::span(&space, 1));
    EXPECT_TRUE(IsKind(rclosed, errkind::kClosed)) << rclosed.message();
    auto [wclosed, wn] = a.TryWriteSome(std::span(&word, 1));
    EXPECT_TRUE(IsKind(wclosed, errkind::kClosed)) << wclosed.message();
  });
}

TEST_P(ConnConformance, CloseFromAnotherThreadEndsPendingRead) {
  Harness h(GetParam());
  // Make the pair on the io_context first.
  h.Run([](Conn&, Conn&) -> Awaitable<void> { co_return; });
  Conn& a = *h.pair().a;
  std::promise<ErrorCode> result;
  std::promise<void> reading;
  asio::co_spawn(
      h.io(),
      [&]() -> Awaitable<void> {
        char buf[16];
        reading.set_value();
        auto [ec, n] = co_await a.async_read_some(asio::buffer(buf), kUseTuple);
        result.set_value(ec);
      },
      asio::detached);
  // Run left the context stopped, so it must be restarted before another thread runs it; the guard
  // then keeps run() from returning when nothing is queued.
  h.io().restart();
  auto work = asio::make_work_guard(h.io());
  std::thread net([&] { h.io().run(); });
  reading.get_future().wait();
  // Queued behind the reader's turn on the network thread, so the read is in flight.
  a.Close();
  auto fut = result.get_future();
  const bool ended = fut.wait_for(20s) == std::future_status::ready;
  work.reset();
  h.io().stop();
  // The join comes before the ASSERT_, whose return would otherwise destroy a joinable thread and
  // terminate the process. It also ends the other thread's use of the context before the harness
  // polls it.
  net.join();
  ASSERT_TRUE(ended) << "pending read did not end";
  auto ec = fut.get();
  EXPECT_TRUE(IsKind(ec, errkind::kClosed)) << ec.message();
}

TEST_P(ConnConformance, DestroyingWithAReadPendingIsCaughtInDebugAndSafeOtherwise) {
  // EXPECT_DEBUG_DEATH runs this in a child process in debug builds and expects it to die with the
  // given message; with NDEBUG it simply runs here. Failures therefore call std::abort: in a debug
  // child the message would not match, and in a release build the test program ends.
  auto destroy_while_reading = [this] {
    Harness h(GetParam());
    h.Run([&](Conn&, Conn&) -> Awaitable<void> { co_return; });
    ErrorCode ec;
    bool done = false;
    // The capture binds the connection itself, not the pointer that holds it, since that pointer
    // is reset while the coroutine is suspended.
    asio::co_spawn(
        h.io(),
        [&, &a = *h.pair().a]() -> Awaitable<void> {
          char buf[16];
          std::tie(ec, std::ignore) = co_await a.async_read_some(asio::buffer(buf), kUseTuple);
          done = true;
        },
        asio::detached);
    h.io().restart();
    // Runs just what is ready, which is enough to start the read and park it without blocking.
    h.io().poll();
    h.pair().a.reset();  // the read is still parked
    // Up to 1000 waits of 10 ms, so about ten seconds when idle before a missing completion counts
    // as a failure.
    for (int i = 0; i < 1000 && !done; ++i) h.io().run_one_for(10ms);
    if (!done) std::abort();  // the read must still complete, with an error
    if (!ec) std::abort();
  };
  EXPECT_DEBUG_DEATH(destroy_while_reading(), "operation pending");
}

}  // namespace
}  // namespace brindlow::net::test
