// One QUIC connection on ngtcp2, driven from the network thread: the owner feeds it the
// datagrams that arrive for it (OnPacket) and it sends what ngtcp2 has to send through
// the UDP socket it shares with its owner. One timer per connection follows ngtcp2's
// expiry (loss detection, acknowledgements, pacing, idle and keep-alive); nothing runs
// while the connection has nothing to do.
//
// Streams: the peer's flow control bounds what a stream may have in flight, and a
// stream's send buffer (kSendBuffer) bounds what a write may leave behind, so a write to
// a peer that does not read ends up waiting. What arrives waits in the stream's receive
// queue, bounded by the window we grant, which grows again only as the application reads.
//
// Everything here runs on the connection's executor; completions are always posted, so
// no handler runs inside a call into ngtcp2.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/error.h"
#include "net/conn.h"
#include "net/quic/settings.h"
#include "net/quic/signal.h"
#include "net/quic/tls.h"
#include "net/quic/tls_session.h"
#include "net/yamux/byte_queue.h"

namespace brindlow::net::quic::detail {

using udp = asio::ip::udp;
using SocketPtr = std::shared_ptr<udp::socket>;

// Bytes a stream's writes may leave unacknowledged before a write waits.
inline constexpr std::size_t kSendBuffer = 1 << 20;
// The largest UDP payload we take or send; the peer is told so.
inline constexpr std::size_t kMaxUdpPayload = 1500;
// Length of the connection IDs we choose.
inline constexpr std::size_t kCidLength = 18;

struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}
  const std::int64_t id;

  yamux::ByteQueue recv;      // arrived, not read yet
  bool recv_fin = false;      // the peer's FIN is in: recv is all there will be
  ErrorCode recv_error;       // the receiving side ended otherwise (reset, connection end)

  yamux::ByteQueue send{64 * 1024};  // written, not acknowledged yet
  std::size_t handed = 0;     // bytes at the front of `send` given to ngtcp2 already
  bool fin_wanted = false;    // the application ended its side
  bool fin_handed = false;
  ErrorCode send_error;       // the sending side cannot go on (the peer stopped reading)
  bool blocked = false;       // the peer's stream flow control is used up
  bool queued = false;        // in the connection's send list

  bool app_closed = false;    // the application closed its Conn
  bool gone = false;          // ngtcp2 forgot the stream

  bool reading = false;
  BufferArray<asio::mutable_buffer> read_bufs;
  IoHandler read_handler;
  bool writing = false;
  BufferArray<asio::const_buffer> write_bufs;
  IoHandler write_handler;

  bool HasSomethingToHand() const { return send.size() > handed || (fin_wanted && !fin_handed); }
};
using StreamPtr = std::shared_ptr<StreamState>;

// The server's table from connection ID to connection, kept current by the connection as
// it issues and retires IDs.
class CidTable {
 public:
  virtual ~CidTable() = default;
  virtual void AddCid(const std::string& cid, const std::shared_ptr<class ConnectionCore>& core) = 0;
  virtual void RemoveCid(const std::string& cid) = 0;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  using Ex = asio::io_context::executor_type;

  static Result<std::shared_ptr<ConnectionCore>> NewClient(const Ex& ex, SocketPtr socket,
                                                           const udp::endpoint& local, const udp::endpoint& remote,
                                                           const ClientTls& tls, const Settings& settings);
  // For the first Initial packet of a client (hd as ngtcp2_accept decoded it).
  static Result<std::shared_ptr<ConnectionCore>> NewServer(const Ex& ex, SocketPtr socket,
                                                           const udp::endpoint& local, const udp::endpoint& remote,
                                                           const ngtcp2_pkt_hd& hd, const ServerTls& tls,
                                                           const Settings& settings, std::weak_ptr<CidTable> table);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // A datagram from remote. Call Flush once a batch has been fed.
  void OnPacket(const std::uint8_t* data, std::size_t len, const udp::endpoint& remote);
  // Sends what ngtcp2 has to send now and re-arms the timer.
  void Flush();
  // The client's connected socket reported an ICMP "port unreachable" (on a receive or
  // a send).
  void OnRefused();

  // Waits until the handshake is over: no error once it succeeded.
  Awaitable<Error> Handshake();
  bool HandshakeDone() const { return handshake_done_; }

  Awaitable<Result<ConnPtr>> OpenStream();
  Awaitable<Result<ConnPtr>> AcceptStream();
  // Sends CONNECTION_CLOSE with an application error code and ends everything.
  void Close(std::uint64_t app_error_code, std::string_view reason);
  // Ends everything without telling the peer (the path is gone).
  void Abort(Error err) { Teardown(std::move(err)); }
  bool IsClosed() const { return closed_; }
  const Error& CloseError() const { return close_error_; }
  std::size_t NumStreams() const { return streams_.size(); }

  Addr LocalAddr() const;
  Addr RemoteAddr() const;
  const udp::endpoint& RemoteEndpoint() const { return remote_; }
  Ex executor() const { return ex_; }

  // For the stream Conns.
  std::pair<ErrorCode, std::size_t> StreamTryRead(const StreamPtr& s, MutableBuffers bufs);
  std::pair<ErrorCode, std::size_t> StreamTryWrite(const StreamPtr& s, ConstBuffers bufs);
  void StreamRead(const StreamPtr& s, MutableBuffers bufs, IoHandler h);
  void StreamWrite(const StreamPtr& s, ConstBuffers bufs, IoHandler h);
  void StreamCloseWrite(const StreamPtr& s);
  // Stops reading (STOP_SENDING with code 0), then ends the sending side after what is
  // buffered; pending operations fail.
  void StreamClose(const StreamPtr& s);

 private:
  ConnectionCore(const Ex& ex, SocketPtr socket, const udp::endpoint& local, const udp::endpoint& remote,
                 bool server, const Settings& settings);
  Error Init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version, const ngtcp2_pkt_hd* client_hd,
             Result<SessionPtr> session);
  static ngtcp2_callbacks Callbacks(bool server);

  // ngtcp2 callbacks, as members.
  int OnRecvStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int OnAckedStreamData(std::int64_t id, std::uint64_t len);
  int OnStreamOpen(std::int64_t id);
  int OnStreamClose(std::int64_t id);
  int OnStreamReset(std::int64_t id);
  int OnNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int OnRemoveConnectionId(const ngtcp2_cid* cid);
  void OnHandshakeCompleted();
  void OnExtendMaxLocalStreams();
  void OnExtendMaxStreamData(std::int64_t id);

  StreamPtr Find(std::int64_t id) const;
  ConnPtr MakeStream(const StreamPtr& s);
  void QueueSend(const StreamPtr& s);
  void AccountHanded(StreamState& s, ngtcp2_ssize datalen, bool fin);
  bool SendPacket(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path);
  void WaitWritable();
  void ArmTimer();
  void OnTimer();
  void ScheduleFlush();
  void ServeRead(const StreamPtr& s);
  void ServeWrite(const StreamPtr& s);
  void FinishRead(StreamState& s, ErrorCode ec, std::size_t n);
  void FinishWrite(StreamState& s, ErrorCode ec, std::size_t n);
  void GiveBackCredit(StreamState& s, std::size_t n);
  // Ends the connection after an error of ngtcp2 (or the TLS stack) with code rv.
  void FailWith(int rv);
  // Forgets everything: streams and waiters end with the error.
  void Teardown(Error err);

  Ex ex_;
  SocketPtr socket_;
  udp::endpoint local_, remote_;
  const bool server_;
  const Settings settings_;
  std::weak_ptr<CidTable> table_;
  std::vector<std::string> cids_;  // registered in the table

  ngtcp2_crypto_conn_ref conn_ref_{};
  SessionPtr tls_;
  ngtcp2_conn* conn_ = nullptr;

  asio::steady_timer timer_;
  std::uint64_t timer_expiry_ = UINT64_MAX;
  bool flush_posted_ = false;
  bool wait_writable_ = false;
  std::vector<std::uint8_t> unsent_;  // a packet the socket would not take yet
  udp::endpoint unsent_to_;

  std::unordered_map<std::int64_t, StreamPtr> streams_;
  std::deque<StreamPtr> send_list_;
  std::deque<StreamPtr> accept_queue_;
  Signal stream_credit_, accepted_, handshake_signal_;
  bool handshake_done_ = false;
  bool closed_ = false;
  Error close_error_;
};

// ngtcp2's clock: steady nanoseconds.
std::uint64_t Now();
std::string FormatUdpEndpoint(const udp::endpoint& ep);

}  // namespace brindlow::net::quic::detail
