// The KCP engine alone: two engines joined by a simulated link with loss and delay,
// driven by a virtual clock, so the protocol's rules are checked without sockets or
// waiting.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "net/kcp/control.h"

namespace brindlow::net::kcp {
namespace {

using Bytes = std::vector<unsigned char>;

struct InFlight {
  std::uint32_t arrive;
  Bytes data;
};

// Two engines, a link with fixed delay and random loss, and a clock in milliseconds.
class Pair {
 public:
  Pair(Settings a, Settings b, double loss, std::uint32_t delay_ms = 5, unsigned seed = 1)
      : rng_(seed),
        loss_(loss),
        delay_(delay_ms),
        a_(a, [this](std::span<const unsigned char> d) { Carry(to_b_, d); }),
        b_(b, [this](std::span<const unsigned char> d) { Carry(to_a_, d); }) {}

  Control& a() { return a_; }
  Control& b() { return b_; }
  std::uint32_t now() const { return now_; }
  std::size_t datagrams() const { return datagrams_; }

  // Advances time by one interval: delivers what arrived, flushes both.
  void Step(std::uint32_t ms = 10) {
    now_ += ms;
    Deliver(to_a_, a_);
    Deliver(to_b_, b_);
    a_.Flush(now_);
    b_.Flush(now_);
  }

 private:
  void Carry(std::deque<InFlight>& q, std::span<const unsigned char> d) {
    ++datagrams_;
    if (d.size() > mtu_seen_) mtu_seen_ = d.size();
    if (std::uniform_real_distribution<>(0, 1)(rng_) < loss_) return;
    q.push_back({now_ + delay_, Bytes(d.begin(), d.end())});
  }
  void Deliver(std::deque<InFlight>& q, Control& c) {
    while (!q.empty() && static_cast<std::int32_t>(now_ - q.front().arrive) >= 0) {
      EXPECT_EQ(c.Input(q.front().data, now_), Control::InputResult::kOk);
      q.pop_front();
    }
  }

 public:
  std::size_t mtu_seen_ = 0;

 private:
  std::mt19937 rng_;
  double loss_;
  std::uint32_t delay_;
  std::uint32_t now_ = 1000;
  std::size_t datagrams_ = 0;
  std::deque<InFlight> to_a_, to_b_;
  Control a_, b_;
};

Settings Client(std::uint32_t conv = 7) {
  Settings s;
  s.conv = conv;
  s.send_window = 128;
  s.recv_window = 512;
  s.mtu = 1342;
  return s;
}

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  std::uint32_t x = 12345;
  for (auto& c : b) c = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
  return b;
}

// Moves `data` from a to b, reading in odd-sized pieces; returns what b read.
Bytes Transfer(Pair& p, const Bytes& data, int max_steps = 20000) {
  Bytes got;
  std::size_t sent = 0;
  unsigned char buf[3001];
  for (int i = 0; i < max_steps && got.size() < data.size(); ++i) {
    sent += p.a().Send(std::span(data).subspan(sent));
    p.Step();
    while (std::size_t n = p.b().Recv(buf)) got.insert(got.end(), buf, buf + n);
  }
  return got;
}

TEST(KcpControl, StreamArrivesWholeAndInOrderAtAnyLoss) {
  for (double loss : {0.0, 0.05, 0.3}) {
    SCOPED_TRACE(loss);
    Pair p(Client(), Client(), loss);
    const Bytes data = Pattern(1 << 20);
    const Bytes got = Transfer(p, data);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    if (loss > 0) EXPECT_GT(p.a().Retransmissions(), 0u);
    EXPECT_LE(p.mtu_seen_, 1342u) << "a datagram exceeded the MTU";
    EXPECT_FALSE(p.a().Dead());
  }
}

TEST(KcpControl, StreamModeFillsSegmentsAcrossSmallWrites) {
  Pair p(Client(), Client(), 0);
  // 1000 one-byte writes between two ticks travel in one segment's worth of datagrams.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(p.a().Send(Bytes{static_cast<unsigned char>(i)}), 1u);
  EXPECT_EQ(p.a().WaitingSegments(), 1u);
  for (int i = 0; i < 5; ++i) p.Step();
  unsigned char buf[2000];
  EXPECT_EQ(p.b().Recv(buf), 1000u);
  EXPECT_EQ(buf[999], static_cast<unsigned char>(999));
}

TEST(KcpControl, ASenderStopsAtTheReceiversWindowAndResumesWhenItReads) {
  Settings small = Client();
  small.recv_window = 16;
  Pair p(Client(), small, 0);
  const Bytes data = Pattern(1 << 20);
  std::size_t sent = 0;
  for (int i = 0; i < 200; ++i) {
    sent += p.a().Send(std::span(data).subspan(sent));
    p.Step();
  }
  // The receiver holds its window (and as much again out of order) and no more; the
  // sender's queue is bounded.
  EXPECT_EQ(p.b().Readable(), 16u * p.b().mss());
  EXPECT_EQ(p.a().RemoteWindow(), 0u);
  EXPECT_EQ(p.a().SendCapacity(), 0u);
  EXPECT_LE(sent, (2 * 16 + 2 * 128) * std::size_t{p.a().mss()});
  // Reading everything opens the window; the receiver says so without waiting for a probe.
  unsigned char buf[1 << 16];
  std::size_t read = 0;
  while (std::size_t n = p.b().Recv(buf)) read += n;
  for (int i = 0; i < 5; ++i) p.Step();
  EXPECT_GT(p.a().RemoteWindow(), 0u);
  // Segments refused while the window was shut come again when their time-out passes.
  for (int i = 0; i < 1000 && p.b().Readable() == 0; ++i) p.Step();
  EXPECT_GT(p.b().Readable(), 0u) << "sending resumed";
}

TEST(KcpControl, AnIdleEngineNeedsNoTicks) {
  Pair p(Client(), Client(), 0);
  EXPECT_FALSE(p.a().Busy());
  p.a().Send(Pattern(5000));
  EXPECT_TRUE(p.a().Busy());
  for (int i = 0; i < 10; ++i) p.Step();
  // Everything acknowledged: neither side has anything to do until new data comes.
  EXPECT_FALSE(p.a().Busy());
  EXPECT_FALSE(p.b().Busy());
  const std::size_t before = p.datagrams();
  for (int i = 0; i < 100; ++i) p.Step();
  EXPECT_EQ(p.datagrams(), before) << "an idle pair sent datagrams";
}

TEST(KcpControl, ForeignAndMalformedDatagramsAreRefused) {
  Control c(Client(7), [](std::span<const unsigned char>) {});
  Bytes other(24);
  EncodeSegmentHeader({8, kPush, 0, 10, 0, 0, 0, 0}, other.data());
  EXPECT_EQ(c.Input(other, 0), Control::InputResult::kBadConversation);
  Bytes truncated(30);
  EncodeSegmentHeader({7, kPush, 0, 10, 0, 0, 0, 100}, truncated.data());
  EXPECT_EQ(c.Input(truncated, 0), Control::InputResult::kMalformed);
  EXPECT_EQ(c.Input(Bytes(10), 0), Control::InputResult::kMalformed);
  EXPECT_EQ(c.Readable(), 0u);
  // Data far beyond the receive window is neither kept nor acknowledged.
  Bytes far(25);
  EncodeSegmentHeader({7, kPush, 0, 10, 0, 100000, 0, 1}, far.data());
  EXPECT_EQ(c.Input(far, 0), Control::InputResult::kOk);
  EXPECT_FALSE(c.Busy());
}

TEST(KcpControl, ALinkThatNeverAnswersIsDeclaredDead) {
  Pair p(Client(), Client(), 1.0);  // everything lost
  p.a().Send(Pattern(10));
  for (int i = 0; i < 100000 && !p.a().Dead(); ++i) p.Step(50);
  EXPECT_TRUE(p.a().Dead());
}

}  // namespace
}  // namespace brindlow::net::kcp
