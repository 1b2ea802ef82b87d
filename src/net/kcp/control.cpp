/*
 * Provides reliable, ordered delivery over datagrams, without a timer or socket of its own. Send
 * cuts bytes into snd_queue_; Flush numbers them, moves them to snd_buf_ as the window allows, and
 * sends or resends them through the output callback. Input removes acknowledged segments from
 * snd_buf_, notes the acknowledgements owed and sorts arrivals into rcv_buf_, from which gap-free
 * runs pass to rcv_queue_ for Recv. Only Flush emits anything, so the caller must keep calling it,
 * with the same millisecond clock that Input gets.
 */
#include "net/kcp/control.h"

#include <algorithm>
#include <cstring>

namespace brindlow::net::kcp {

namespace {

// Retransmission time-outs are in milliseconds; this is the floor with nodelay, the next one the
// floor without.
constexpr std::uint32_t kRtoNoDelay = 30;
constexpr std::uint32_t kRtoMin = 100;
constexpr std::uint32_t kRtoDefault = 200;
constexpr std::uint32_t kRtoMax = 60000;
// The two kAsk values are bits of probe_, which Flush turns into segments and then clears.
constexpr std::uint32_t kAskSend = 1;  // ask the peer for its window
constexpr std::uint32_t kAskTell = 2;  // tell the peer our window
constexpr std::uint32_t kProbeInit = 7000;
constexpr std::uint32_t kProbeLimit = 120000;

// Compares numbers that wrap round: Diff(2, 0xFFFFFFFE) is 4, so 2 counts as later. Holds while
// the two are less than 2^31 apart.
inline std::int32_t Diff(std::uint32_t later, std::uint32_t earlier) {
  return static_cast<std::int32_t>(later - earlier);
}

}  // namespace

// The mtu must exceed kSegmentHeader, as mss_ is what remains for payload. Until the peer reports
// its window, it is taken to equal ours.
Control::Control(const Settings& s, Output out)
    : s_(s),
      out_(std::move(out)),
      mss_(s.mtu - kSegmentHeader),
      rmt_wnd_(s.recv_window),
      rx_rto_(kRtoDefault),
      rx_minrto_(s.nodelay ? kRtoNoDelay : kRtoMin) {
  packet_.reserve(s_.mtu);
}

// A size of 0 still gets a one-byte buffer; h.len holds the real length.
Control::Segment Control::NewSegment(std::size_t size) {
  Segment seg;
  seg.data = pool::Buffer(std::max<std::size_t>(size, 1));
  seg.h.len = static_cast<std::uint32_t>(size);
  return seg;
}

// With a send_window of 32, 60 segments waiting and an mss_ of 1000, the limit is 64 and the room
// 4000 bytes.
std::size_t Control::SendCapacity() const {
  const std::size_t limit = 2 * static_cast<std::size_t>(s_.send_window);
  const std::size_t waiting = WaitingSegments();
  std::size_t room = waiting >= limit ? 0 : (limit - waiting) * mss_;
  // The last queued segment may still have room (stream mode fills it first).
  if (s_.stream && !snd_queue_.empty() && room == 0) room = mss_ - snd_queue_.back().h.len;
  return room;
}

// May take less than offered, even nothing, and returns the count. In stream mode, with an mss_ of
// 1000 and 900 bytes in the last segment, 2300 bytes first add 100 there and then make segments of
// 1000, 1000 and 200.
std::size_t Control::Send(std::span<const unsigned char> data) {
  std::size_t taken = 0;
  if (s_.stream && !snd_queue_.empty()) {
    Segment& last = snd_queue_.back();
    if (last.h.len < mss_) {
      const std::size_t n = std::min<std::size_t>(mss_ - last.h.len, data.size());
      if (last.data.size() < mss_) {
        pool::Buffer bigger(mss_);
        std::memcpy(bigger.data(), last.data.data(), last.h.len);
        last.data = std::move(bigger);
      }
      std::memcpy(last.data.data() + last.h.len, data.data(), n);
      last.h.len += static_cast<std::uint32_t>(n);
      taken += n;
    }
  }
  const std::size_t limit = 2 * static_cast<std::size_t>(s_.send_window);
  while (taken < data.size() && WaitingSegments() < limit) {
    const std::size_t n = std::min<std::size_t>(mss_, data.size() - taken);
    // Stream mode pads a short segment's buffer to a whole segment, so later sends fill it.
    Segment seg = NewSegment(s_.stream ? mss_ : n);
    seg.h.len = static_cast<std::uint32_t>(n);
    std::memcpy(seg.data.data(), data.data() + taken, n);
    seg.h.frg = 0;
    snd_queue_.push_back(std::move(seg));
    taken += n;
  }
  return taken;
}

// Copies across segment borders; a segment read in part stays in front, with `read` marking where
// to go on.
std::size_t Control::Recv(std::span<unsigned char> out) {
  const bool was_full = rcv_queue_.size() >= s_.recv_window;
  std::size_t done = 0;
  while (done < out.size() && !rcv_queue_.empty()) {
    Segment& seg = rcv_queue_.front();
    const std::size_t n = std::min<std::size_t>(seg.h.len - seg.read, out.size() - done);
    std::memcpy(out.data() + done, seg.data.data() + seg.read, n);
    seg.read += static_cast<std::uint32_t>(n);
    done += n;
    if (seg.read == seg.h.len) rcv_queue_.pop_front();
  }
  readable_ -= done;
  // The space just freed may let segments held in rcv_buf_ move up, so this comes before the
  // window is judged below.
  MoveToReceiveQueue();
  // The window opened again: say so at the next flush instead of waiting for a probe.
  if (was_full && rcv_queue_.size() < s_.recv_window) probe_ |= kAskTell;
  return done;
}

std::uint16_t Control::UnusedWindow() const {
  if (rcv_queue_.size() < s_.recv_window) return static_cast<std::uint16_t>(s_.recv_window - rcv_queue_.size());
  return 0;
}

// A first sample of 100 ms gives a smoothed time of 100, a variation of 50 and, if interval_ms is
// at most 200, a time-out of 300. A second of 180 gives 110, 57 and 338.
void Control::UpdateRtt(std::int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    std::int32_t delta = rtt - rx_srtt_;
    if (delta < 0) delta = -delta;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = (7 * rx_srtt_ + rtt) / 8;
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  const std::uint32_t rto =
      static_cast<std::uint32_t>(rx_srtt_) + std::max<std::uint32_t>(s_.interval_ms, 4 * static_cast<std::uint32_t>(rx_rttval_));
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

// snd_una_ is the oldest unacknowledged number, or the next to be sent when nothing is
// outstanding.
void Control::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().h.sn; }

// `una` confirms every number before it, so these leave from the front of the ordered buffer.
void Control::ParseUna(std::uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().h.sn) > 0) snd_buf_.pop_front();
}

void Control::ParseAck(std::uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->h.sn == sn) {
      snd_buf_.erase(it);
      return;
    }
    // Numbers ascend, so a larger one means that sn was acknowledged before.
    if (Diff(sn, it->h.sn) < 0) return;
  }
}

// Runs once per datagram with its highest acknowledgement. If 5, 6 and 7 are out and 7 is
// acknowledged, 5 and 6 each gain one; Flush resends them when the count reaches fast_resend.
void Control::ParseFastAck(std::uint32_t sn, std::uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& seg : snd_buf_) {
    if (Diff(sn, seg.h.sn) < 0) break;
    // Only segments sent before the acknowledged one count as skipped.
    if (seg.h.sn != sn && Diff(seg.h.ts, ts) <= 0) ++seg.fastack;
  }
}

void Control::ParseData(const SegmentHeader& h, std::span<const unsigned char> payload) {
  if (Diff(h.sn, rcv_nxt_ + s_.recv_window) >= 0 || Diff(h.sn, rcv_nxt_) < 0) return;
  // Searches from the back, where a segment arriving in order finds its place at once. With 4 and
  // 6 held, 5 goes between them.
  auto pos = rcv_buf_.end();
  while (pos != rcv_buf_.begin()) {
    auto prev = std::prev(pos);
    if (prev->h.sn == h.sn) return;  // a duplicate
    if (Diff(h.sn, prev->h.sn) > 0) break;
    pos = prev;
  }
  Segment seg = NewSegment(payload.size());
  seg.h = h;
  if (!payload.empty()) std::memcpy(seg.data.data(), payload.data(), payload.size());
  rcv_buf_.insert(pos, std::move(seg));
  MoveToReceiveQueue();
}

// Stops at the first gap or when the queue is full. rcv_nxt_ advances only here, so `una` does not
// cover segments still held in rcv_buf_.
void Control::MoveToReceiveQueue() {
  while (!rcv_buf_.empty() && rcv_buf_.front().h.sn == rcv_nxt_ && rcv_queue_.size() < s_.recv_window) {
    readable_ += rcv_buf_.front().h.len;
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

// When `regular` is false, the peer's window and the round-trip time are left alone. An error
// part-way through keeps the effects of the segments before it.
Control::InputResult Control::Input(std::span<const unsigned char> datagram, std::uint32_t now_ms, bool regular) {
  if (datagram.size() < kSegmentHeader) return InputResult::kMalformed;
  bool acked = false;
  std::uint32_t max_ack = 0, latest_ts = 0;
  while (datagram.size() >= kSegmentHeader) {
    ParsedSegment seg;
    std::size_t used = 0;
    if (ParseSegment(datagram, seg, used) != SegmentError::kNone) return InputResult::kMalformed;
    const SegmentHeader& h = seg.header;
    if (h.conv != s_.conv) return InputResult::kBadConversation;
    datagram = datagram.subspan(used);
    if (regular) rmt_wnd_ = h.wnd;
    ParseUna(h.una);
    ShrinkBuf();
    switch (h.cmd) {
      case kAck:
        // The acknowledgement echoes the time stamp of the copy it answers, so a resent segment is
        // not measured from its first sending.
        if (regular && Diff(now_ms, h.ts) >= 0) UpdateRtt(Diff(now_ms, h.ts));
        ParseAck(h.sn);
        ShrinkBuf();
        if (!acked || Diff(h.sn, max_ack) > 0) {
          acked = true;
          max_ack = h.sn;
          latest_ts = h.ts;
        }
        break;
      case kPush:
        if (Diff(h.sn, rcv_nxt_ + s_.recv_window) < 0) {
          // Old numbers are acknowledged again, as the earlier acknowledgement may have been lost.
          // Numbers beyond the window get none, so the peer will resend them.
          acklist_.push_back({h.sn, h.ts});
          if (Diff(h.sn, rcv_nxt_) >= 0) ParseData(h, seg.payload);
        }
        break;
      case kWindowAsk:
        probe_ |= kAskTell;
        break;
      default:  // kWindowTell: the window came with the header
        break;
    }
  }
  if (acked) ParseFastAck(max_ack, latest_ts);
  return InputResult::kOk;
}

void Control::EmitPending() {
  if (!packet_.empty()) {
    out_(packet_);
    packet_.clear();
  }
}

// Packs segments together until the next would pass the mtu. Send keeps payloads within mss_, so
// one segment fits an empty packet.
void Control::Emit(const SegmentHeader& h, std::span<const unsigned char> payload) {
  if (packet_.size() + kSegmentHeader + payload.size() > s_.mtu) EmitPending();
  const std::size_t at = packet_.size();
  packet_.resize(at + kSegmentHeader + payload.size());
  EncodeSegmentHeader(h, packet_.data() + at);
  if (!payload.empty()) std::memcpy(packet_.data() + at + kSegmentHeader, payload.data(), payload.size());
}

bool Control::Busy() const { return !snd_queue_.empty() || !snd_buf_.empty() || !acklist_.empty() || probe_ != 0; }

void Control::Flush(std::uint32_t now, bool ack_only) {
  SegmentHeader h;
  h.conv = s_.conv;
  h.cmd = kAck;
  h.wnd = UnusedWindow();
  h.una = rcv_nxt_;
  for (const AckItem& a : acklist_) {
    h.sn = a.sn;
    h.ts = a.ts;
    Emit(h, {});
  }
  acklist_.clear();
  if (ack_only) return EmitPending();

  // A peer that said its window is full is asked again from time to time.
  if (rmt_wnd_ == 0) {
    // The first probe goes out 7000 ms after the window is found closed, the next after 10500,
    // then 15750, up to 120000.
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (Diff(now, ts_probe_) >= 0) {
      probe_wait_ = std::max(probe_wait_, kProbeInit);
      probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  h.sn = 0;
  h.ts = 0;
  if (probe_ & kAskSend) {
    h.cmd = kWindowAsk;
    Emit(h, {});
  }
  if (probe_ & kAskTell) {
    h.cmd = kWindowTell;
    Emit(h, {});
  }
  probe_ = 0;

  // Our own window is never more than the peer's (no congestion control here).
  std::uint32_t cwnd = std::min(s_.send_window, rmt_wnd_);
  // With snd_una_ 10 and cwnd 4, numbers 10 to 13 may be out. A zero window stops new segments,
  // but those in snd_buf_ are still resent below.
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    seg.h.conv = s_.conv;
    seg.h.cmd = kPush;
    seg.h.sn = snd_nxt_++;
    seg.xmit = 0;
    seg.fastack = 0;
    snd_buf_.push_back(std::move(seg));
  }

  const std::uint32_t resent = s_.fast_resend > 0 ? s_.fast_resend : 0xffffffffu;
  // Without nodelay the first wait is an eighth longer: 225 ms for a time-out of 200.
  const std::uint32_t rtomin = s_.nodelay ? 0 : (rx_rto_ >> 3);
  for (Segment& seg : snd_buf_) {
    bool send = false;
    if (seg.xmit == 0) {
      send = true;
      seg.rto = rx_rto_;
      seg.resend_at = now + seg.rto + rtomin;
    } else if (Diff(now, seg.resend_at) >= 0) {
      send = true;
      ++retransmits_;
      // Backs off from 200 to 300 with nodelay, otherwise to at least 400.
      seg.rto += s_.nodelay ? seg.rto / 2 : std::max(seg.rto, rx_rto_);
      seg.resend_at = now + seg.rto;
    } else if (seg.fastack >= resent) {
      send = true;
      ++retransmits_;
      seg.fastack = 0;
      seg.resend_at = now + seg.rto;
    }
    if (!send) continue;
    ++seg.xmit;
    // Stamped afresh at each sending, so that the echoed time belongs to this copy.
    seg.h.ts = now;
    seg.h.wnd = h.wnd;
    seg.h.una = rcv_nxt_;
    Emit(seg.h, seg.payload());
    if (seg.xmit >= s_.dead_link) dead_ = true;
  }
  EmitPending();
}

}  // namespace brindlow::net::kcp
