// The KCP protocol engine: reliable, ordered delivery of a byte stream over datagrams,
// with selective and fast retransmission. Pure state: no I/O and no clock of its own.
// The owner feeds it datagrams (Input), the application's bytes (Send) and the current
// time in milliseconds (Flush), and receives the datagrams to send through a callback.
// Numbers wrap; every comparison of sequence numbers and times is a signed difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "base/buffer_pool.h"
#include "net/kcp/segment.h"

namespace brindlow::net::kcp {

struct Settings {
  std::uint32_t conv = 0;
  bool nodelay = true;            // minimum retransmission time-out 30 ms instead of 100 ms
  std::uint32_t interval_ms = 20; // flush period
  std::uint32_t fast_resend = 2;  // resend after this many later segments were acknowledged
  bool no_congestion = true;      // window = min(send window, peer's window)
  std::uint32_t send_window = 128;
  std::uint32_t recv_window = 512;
  std::uint32_t mtu = 1350;       // of a KCP datagram, without the layers around it
  bool stream = true;             // segments carry a byte stream, not messages
  std::uint32_t dead_link = 20;   // transmissions of one segment before the link counts as dead
};

class Control {
 public:
  using Output = std::function<void(std::span<const unsigned char>)>;

  Control(const Settings& s, Output out);

  // Queues bytes to send (they leave at the next Flush); returns how many were taken,
  // which is fewer when the queue would pass SendCapacity.
  std::size_t Send(std::span<const unsigned char> data);
  // Bytes Send takes now: twice the send window of segments may wait, sent or not.
  std::size_t SendCapacity() const;
  // Copies received, in-order bytes into out; returns how many.
  std::size_t Recv(std::span<unsigned char> out);
  std::size_t Readable() const { return readable_; }

  enum class InputResult { kOk, kBadConversation, kMalformed };
  // One datagram from the peer. `regular` is false for data rebuilt by forward error
  // correction: it does not update the peer's window (it may be stale).
  InputResult Input(std::span<const unsigned char> datagram, std::uint32_t now_ms, bool regular = true);

  // Sends acknowledgements, window probes, new and due segments. With ack_only, only
  // the acknowledgements.
  void Flush(std::uint32_t now_ms, bool ack_only = false);

  // Something waits to be sent or acknowledged: the owner must keep flushing. When
  // false, nothing happens until new input or new data (an idle session needs no timer).
  bool Busy() const;
  // Segments queued or in flight.
  std::size_t WaitingSegments() const { return snd_queue_.size() + snd_buf_.size(); }
  bool Dead() const { return dead_; }
  std::uint32_t mss() const { return mss_; }
  std::uint32_t rto() const { return rx_rto_; }
  const Settings& settings() const { return s_; }
  // The peer's last advertised window.
  std::uint32_t RemoteWindow() const { return rmt_wnd_; }
  std::uint64_t Retransmissions() const { return retransmits_; }

 private:
  struct Segment {
    SegmentHeader h;
    std::uint32_t resend_at = 0;
    std::uint32_t rto = 0;
    std::uint32_t fastack = 0;
    std::uint32_t xmit = 0;
    std::uint32_t read = 0;  // bytes of the payload already read (receive side)
    pool::Buffer data;
    std::span<const unsigned char> payload() const { return {const_cast<pool::Buffer&>(data).data(), h.len}; }
  };
  struct AckItem {
    std::uint32_t sn, ts;
  };

  Segment NewSegment(std::size_t size);
  std::uint16_t UnusedWindow() const;
  void UpdateRtt(std::int32_t rtt);
  void ShrinkBuf();
  void ParseUna(std::uint32_t una);
  void ParseAck(std::uint32_t sn);
  void ParseFastAck(std::uint32_t sn, std::uint32_t ts);
  void ParseData(const SegmentHeader& h, std::span<const unsigned char> payload);
  void MoveToReceiveQueue();
  // Appends a segment to the datagram being built, sending it first when full.
  void Emit(const SegmentHeader& h, std::span<const unsigned char> payload);
  void EmitPending();

  Settings s_;
  Output out_;
  std::uint32_t mss_;
  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  std::uint32_t rmt_wnd_;
  std::int32_t rx_srtt_ = 0, rx_rttval_ = 0;
  std::uint32_t rx_rto_ = 200, rx_minrto_;
  std::uint32_t probe_ = 0, probe_wait_ = 0, ts_probe_ = 0;
  std::deque<Segment> snd_queue_, snd_buf_, rcv_queue_, rcv_buf_;
  std::vector<AckItem> acklist_;
  std::size_t readable_ = 0;
  std::vector<unsigned char> packet_;  // the datagram being built
  bool dead_ = false;
  std::uint64_t retransmits_ = 0;
};

}  // namespace brindlow::net::kcp
