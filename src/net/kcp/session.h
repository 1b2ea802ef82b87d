// A KCP session: the protocol engine, forward error correction and one timer, on the
// network thread. Datagrams come from whoever reads the socket (a dialled session's own
// reader, or a listener that sorts datagrams by source) and leave through a
// DatagramLink. The timer runs only while something is unacknowledged or waiting, so
// an idle session costs no wake-ups.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>

#include "net/conn.h"
#include "net/kcp/control.h"
#include "net/kcp/fec.h"
#include "net/udp/udp_socket.h"

namespace brindlow::net::kcp {

struct SessionOptions {
  Settings kcp;
  int data_shards = 10;  // 0: no forward error correction
  int parity_shards = 3;
  // Bytes written leave at the next timer tick, with whatever else was written by then,
  // rather than at once.
  bool write_delay = true;
  // Acknowledge at once on input instead of at the next tick.
  bool ack_no_delay = false;
  std::size_t mtu = 1350;  // whole datagram, FEC header included
};

// The options of a session dialled to the server: conversation id random, windows
// 128/512 packets.
SessionOptions ClientSessionOptions(std::uint32_t conv);
// The options of a session over a socket that already exists: conversation 1, windows
// 1024/1024.
SessionOptions SocketSessionOptions();

class Session;

class DatagramLink {
 public:
  virtual ~DatagramLink() = default;
  virtual void Send(std::span<const udp::OutDatagram> batch) = 0;
  // The session ended locally; a listener forgets it, a dialled session closes its socket.
  virtual void Ended(Session& s) = 0;
  virtual Addr LocalAddr() const = 0;
};

struct SessionStats {
  std::uint64_t fec_recovered = 0, fec_errors = 0, retransmits = 0, bad_datagrams = 0;
  std::uint64_t wakeups = 0;  // timer ticks
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(NetExecutor ex, SessionOptions o, std::shared_ptr<DatagramLink> link, udp::Endpoint peer);
  ~Session();

  // One datagram from the peer, FEC header included.
  void OnDatagram(std::span<const unsigned char> datagram);
  // Ends the session locally (a listener going away, the socket failing).
  void Abort(ErrorCode why);

  // The connection side (see Conn).
  void Read(MutableBuffers bufs, IoHandler h);
  void Write(ConstBuffers bufs, IoHandler h);
  std::pair<ErrorCode, std::size_t> TryRead(MutableBuffers bufs);
  std::pair<ErrorCode, std::size_t> TryWrite(ConstBuffers bufs);
  void Shutdown(ShutdownHandler h);
  void Close();

  NetExecutor executor() const { return ex_; }
  const udp::Endpoint& peer() const { return peer_; }
  std::uint32_t conv() const { return kcp_.settings().conv; }
  bool ended() const { return static_cast<bool>(end_); }
  SessionStats Stats() const;
  Addr LocalAddr() const { return link_ ? link_->LocalAddr() : Addr{"udp", ""}; }
  Addr RemoteAddr() const { return {"udp", udp::FormatEndpoint(peer_)}; }

 private:
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                           NetExecutor>;
  std::uint32_t NowMs() const;
  void OnOutput(std::span<const unsigned char> kcp_datagram);
  void SendPending();
  void Flush(bool ack_only);
  void Schedule();
  void OnTimer();
  void Wake();
  void Finish(ErrorCode ec);
  void CompleteRead(ErrorCode ec, std::size_t n);
  void CompleteWrite(ErrorCode ec, std::size_t n);
  std::size_t TakeWrite(ConstBuffers bufs);
  std::size_t GiveRead(MutableBuffers bufs);

  NetExecutor ex_;
  SessionOptions o_;
  std::shared_ptr<DatagramLink> link_;
  udp::Endpoint peer_;
  Control kcp_;
  std::unique_ptr<FecEncoder> fec_enc_;
  std::unique_ptr<FecDecoder> fec_dec_;
  Timer timer_;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point start_;

  // Datagrams of the flush in progress, sent together.
  std::vector<unsigned char> out_arena_;
  std::vector<udp::OutDatagram> out_;
  std::size_t out_used_ = 0;

  IoHandler read_h_, write_h_;
  ShutdownHandler shutdown_h_;
  BufferArray<asio::mutable_buffer> read_bufs_;
  BufferArray<asio::const_buffer> write_bufs_;
  bool reading_ = false, writing_ = false, shutting_down_ = false;
  bool closed_ = false;
  ErrorCode end_;  // why the session ended, once it has
  std::uint64_t bad_datagrams_ = 0, wakeups_ = 0;
};

// The session as a connection; closing it ends the session.
ConnPtr MakeSessionConn(std::shared_ptr<Session> s);

}  // namespace brindlow::net::kcp
