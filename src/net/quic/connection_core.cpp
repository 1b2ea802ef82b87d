/*
 * Turns datagrams and timer expiries into ngtcp2 calls, and ngtcp2's output into UDP sends.
 * Incoming packets go through OnPacket, which runs the callbacks below; these update the stream
 * states and wake waiting coroutines, but write no packets themselves. Output goes through Flush,
 * which picks streams from the send list, has ngtcp2 build packets, sends them and re-arms the
 * timer, so feeding packets or queueing data must be followed by a flush. Errors from either
 * direction meet in FailWith and end in Teardown, which runs once and sets closed_, the flag that
 * the entry points check first.
 */
#include "net/quic/connection_core.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace brindlow::net::quic::detail {

namespace {

// Flow-control windows: what we grant at first, and how far ngtcp2 may grow them for a
// fast reader.
constexpr std::uint64_t kInitialStreamWindow = 1 << 20;
constexpr std::uint64_t kMaxStreamWindow = 6 << 20;
// The connection window is shared by its streams: 4 MiB covers four streams that each fill their
// initial 1 MiB.
constexpr std::uint64_t kInitialConnWindow = 4 << 20;
constexpr std::uint64_t kMaxConnWindow = 16 << 20;
// Packets sent in one go before the loop lets other work run.
constexpr std::size_t kMaxPacketsPerFlush = 64;

// One buffer per thread, shared by the connections that run on it. The next call that writes a
// packet overwrites it, so a packet that must outlive the current send has to be copied, as
// SendPacket does.
std::uint8_t* TxBuffer() {
  thread_local std::array<std::uint8_t, 64 * 1024> buf;
  return buf.data();
}

ConnectionCore* Self(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

void Random(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::abort();  // no randomness: nothing is safe
}

void RandCb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

// len must fit the array in ngtcp2_cid, which holds at most NGTCP2_MAX_CIDLEN (20) bytes;
// kCidLength is 18.
ngtcp2_cid RandomCid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  Random(cid.data, len);
  return cid;
}

// IDs are raw bytes and may contain zeros, so the length is passed explicitly instead of relying
// on a terminator.
std::string CidKey(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

// The crypto helper library calls this from inside the TLS stack to find the connection. Here
// user_data is the ngtcp2_conn itself, while in the ngtcp2 callbacks it is the ConnectionCore.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ngtcp2_conn*>(ref->user_data); }

// The result points into ep and copies nothing, so ep must outlive its use. The const_cast is
// there only because the ngtcp2 struct has a non-const pointer.
ngtcp2_addr AddrOf(const udp::endpoint& ep) {
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
                     static_cast<ngtcp2_socklen>(ep.size())};
}

// An empty or oversized address gives a default endpoint, so the memcpy cannot run past the
// endpoint's storage.
udp::endpoint EndpointOf(const ngtcp2_addr& a) {
  udp::endpoint ep;
  if (a.addrlen > 0 && a.addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

}  // namespace

// This must stay the clock of asio::steady_timer: ArmTimer turns ngtcp2's expiry, which is based
// on these values, straight back into a time point of that timer.
std::uint64_t Now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string FormatUdpEndpoint(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// ------------------------------------------------------------------ set-up

ConnectionCore::ConnectionCore(const Ex& ex, SocketPtr socket, const udp::endpoint& local,
                               const udp::endpoint& remote, bool server, const Settings& settings)
    : ex_(ex),
      socket_(std::move(socket)),
      local_(local),
      remote_(remote),
      server_(server),
      settings_(settings),
      timer_(ex),
      stream_credit_(ex),
      accepted_(ex),
      handshake_signal_(ex) {}

// The ngtcp2 connection is freed here and not in Teardown, so it still exists after a close. The
// body runs before the members are destroyed, so conn_ goes before the TLS session it refers to.
// It is null if Init failed.
ConnectionCore::~ConnectionCore() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

// Lambdas without captures convert to the C function pointers ngtcp2 wants, and each finds its
// object through the user data given in Init. A non-zero return would make the running ngtcp2 call
// fail with a callback error; the members called here return 0.
ngtcp2_callbacks ConnectionCore::Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    // Only a client can receive a Retry packet, so the server leaves this unset.
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = RandCb;
  cb.handshake_completed = [](ngtcp2_conn*, void* u) {
    Self(u)->OnHandshakeCompleted();
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                           std::size_t len, void* u, void*) { return Self(u)->OnRecvStreamData(flags, id, data, len); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* u, void*) {
    return Self(u)->OnAckedStreamData(id, len);
  };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* u) { return Self(u)->OnStreamOpen(id); };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* u, void*) {
    return Self(u)->OnStreamClose(id);
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* u, void*) {
    return Self(u)->OnStreamReset(id);
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* u) {
    Self(u)->OnExtendMaxLocalStreams();
    return 0;
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* u, void*) {
    Self(u)->OnExtendMaxStreamData(id);
    return 0;
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* u) {
    return Self(u)->OnNewConnectionId(cid, token, cidlen);
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
    return Self(u)->OnRemoveConnectionId(cid);
  };
  return cb;
}

// Builds the ngtcp2 connection and ties it to the TLS session. The object must already be owned by
// a shared_ptr, because registering the IDs uses shared_from_this. client_hd may be null only for
// a client.
Error ConnectionCore::Init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                           const ngtcp2_pkt_hd* client_hd, Result<SessionPtr> session) {
  // The factories pass the session result on unchecked, so a TLS set-up failure is reported here,
  // before anything has been created.
  if (!session) return session.error();
  tls_ = std::move(session).value();

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  // The settings count milliseconds and ngtcp2 wants nanoseconds: 10000 becomes 10,000,000,000.
  settings.handshake_timeout = static_cast<std::uint64_t>(settings_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  settings.max_stream_window = kMaxStreamWindow;
  settings.max_window = kMaxConnWindow;
  settings.max_tx_udp_payload_size = 1452;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = settings_.max_incoming_streams;
  // With no unidirectional streams granted, the peer can open only bidirectional ones;
  // OnStreamOpen relies on this.
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = kInitialStreamWindow;
  params.initial_max_stream_data_bidi_remote = kInitialStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kInitialConnWindow;
  params.max_idle_timeout = static_cast<std::uint64_t>(settings_.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_udp_payload_size = kMaxUdpPayload;
  params.active_connection_id_limit = 4;

  ngtcp2_path path{AddrOf(local_), AddrOf(remote_), nullptr};
  const auto cb = Callbacks(server_);
  int rv;
  if (server_) {
    // The client compares this with the destination ID it put in its first Initial packet and
    // fails the handshake if they differ.
    params.original_dcid = client_hd->dcid;
    params.stateless_reset_token_present = 1;
    Random(params.stateless_reset_token, sizeof params.stateless_reset_token);
    // ngtcp2 keeps the plain pointer `this` as user data for the callbacks and does not own it.
    rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params, nullptr, this);
  } else {
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params, nullptr, this);
  }
  if (rv != 0) {
    // Keeps the destructor from deleting a connection that was not created.
    conn_ = nullptr;
    return Error::New(fmt::format("quic: create connection: {}", ngtcp2_strerror(rv)));
  }
  // The session was made with the address of conn_ref_ before conn_ existed. The reference has to
  // be filled in before the first handshake bytes reach the TLS stack.
  conn_ref_.get_conn = GetConn;
  conn_ref_.user_data = conn_;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  const auto keepalive = static_cast<std::uint64_t>(settings_.keepalive_period.count());
  // Left unset when off: ngtcp2 0.12 adds the period to a time stamp, so "never" would
  // wrap around into "always" (a PING in every packet).
  if (keepalive > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, keepalive * NGTCP2_MILLISECONDS);
  // The server answers to its own ID and, until the client switches, to the one the
  // client made up for its first packets.
  auto table = table_.lock();
  // Registration comes last, so an Init that fails leaves no entry in the table. The client's own
  // ID is needed because its early packets are addressed to it and must find this connection.
  if (server_ && table) {
    for (const std::string& key : {CidKey(scid), CidKey(client_hd->dcid)}) {
      cids_.push_back(key);
      table->AddCid(key, shared_from_this());
    }
  }
  return {};
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::NewClient(const Ex& ex, SocketPtr socket,
                                                                  const udp::endpoint& local,
                                                                  const udp::endpoint& remote, const ClientTls& tls,
                                                                  const Settings& settings) {
  // The constructor is private, so make_shared cannot be used. The shared_ptr has to exist before
  // Init runs.
  std::shared_ptr<ConnectionCore> core(new ConnectionCore(ex, std::move(socket), local, remote, false, settings));
  const auto dcid = RandomCid(kCidLength), scid = RandomCid(kCidLength);
  auto session = NewClientSession(tls, &core->conn_ref_);
  if (auto e = core->Init(dcid, scid, NGTCP2_PROTO_VER_V1, nullptr, std::move(session)); !e.ok()) return e;
  return core;
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::NewServer(const Ex& ex, SocketPtr socket,
                                                                  const udp::endpoint& local,
                                                                  const udp::endpoint& remote,
                                                                  const ngtcp2_pkt_hd& hd, const ServerTls& tls,
                                                                  const Settings& settings,
                                                                  std::weak_ptr<CidTable> table) {
  std::shared_ptr<ConnectionCore> core(new ConnectionCore(ex, std::move(socket), local, remote, true, settings));
  // Must be set before Init, which registers the first IDs in the table.
  core->table_ = std::move(table);
  const auto scid = RandomCid(kCidLength);
  auto session = NewServerSession(tls, &core->conn_ref_);
  // The directions swap: the ID the client chose as its source becomes the destination of what we
  // send, and the fresh scid is ours.
  if (auto e = core->Init(hd.scid, scid, hd.version, &hd, std::move(session)); !e.ok()) {
    core->Teardown(e);
    return e;
  }
  return core;
}

Addr ConnectionCore::LocalAddr() const {
  ErrorCode ec;
  // Asks the socket, not local_, so the address becomes empty once the socket is closed, as
  // Teardown does on a client.
  auto ep = socket_ ? socket_->local_endpoint(ec) : udp::endpoint();
  return {"udp", ec ? "" : FormatUdpEndpoint(ep)};
}

Addr ConnectionCore::RemoteAddr() const { return {"udp", FormatUdpEndpoint(remote_)}; }

// ------------------------------------------------------------------ packets in and out

void ConnectionCore::OnPacket(const std::uint8_t* data, std::size_t len, const udp::endpoint& remote) {
  if (closed_) return;
  // The path carries the address this datagram really came from, not remote_, so that ngtcp2 can
  // notice a peer whose address changed.
  ngtcp2_path path{AddrOf(local_), AddrOf(remote), nullptr};
  ngtcp2_pkt_info pi{};
  // The callbacks run inside this call and change stream state. Replies such as acknowledgements
  // are only made ready here and leave with the next Flush.
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, Now());
  if (rv != 0) FailWith(rv);
}

void ConnectionCore::OnRefused() {
  // Our socket is connected, so the kernel checked that the ICMP answer quotes one of
  // our own packets: nothing listens on the server's port any more (its process is
  // gone; a new one there would not know this connection either). End now, as a TCP
  // reset would, rather than after the idle time-out. The keep-alive packets make an
  // idle connection notice within its keep-alive period.
  if (closed_ || server_) return;
  Teardown(Error::Wrap("quic: the server's port is unreachable", Error::FromCode(asio::error::connection_refused)));
}

void ConnectionCore::ScheduleFlush() {
  // One posted flush serves as many requests as arrive before it runs.
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    // Cleared before the call because Flush may itself schedule another round when it reaches its
    // packet limit.
    self->flush_posted_ = false;
    self->Flush();
  });
}

// Records what ngtcp2 took from a stream; a negative datalen means no stream frame was written.
// ngtcp2 sends the FIN only together with the last byte, so asking for it is not enough: with 3000
// bytes buffered and 1200 taken, fin_handed stays false. An empty stream passes with 0 == 0.
void ConnectionCore::AccountHanded(StreamState& s, ngtcp2_ssize datalen, bool fin) {
  if (datalen < 0) return;
  s.handed += static_cast<std::size_t>(datalen);
  if (fin && s.handed == s.send.size()) s.fin_handed = true;
}

void ConnectionCore::Flush() {
  // While a packet is parked in unsent_, writing more could overwrite it; WaitWritable calls Flush
  // again once it is gone.
  if (closed_ || wait_writable_) return;
  const std::uint64_t ts = Now();
  std::uint8_t* buf = TxBuffer();
  const std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  std::size_t packets = 0;
  for (;;) {
    // Streams take turns; a stream that cannot send now leaves the list.
    StreamPtr s;
    // Streams are removed lazily: other code only sets a flag such as gone or blocked, and the
    // entry is dropped here. The queued flag mirrors membership of the list, so the two change
    // together.
    while (!send_list_.empty() && !s) {
      auto& front = send_list_.front();
      if (front->gone || front->blocked || front->send_error || !front->HasSomethingToHand()) {
        front->queued = false;
        send_list_.pop_front();
      } else {
        s = front;
      }
    }
    std::array<asio::const_buffer, 16> pieces;
    std::array<ngtcp2_vec, 16> vecs{};
    std::size_t count = 0;
    std::uint32_t flags = 0;
    // With stream -1 ngtcp2 writes what else is due, such as acknowledgements, and completes a
    // packet that earlier passes began with the MORE flag.
    std::int64_t sid = -1;
    if (s) {
      // More stream data may follow in the same packet (coalesced by ngtcp2).
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      sid = s->id;
      const std::size_t left = s->send.size() - s->handed;
      // Peek fills at most 16 pieces, so covered can be less than left. If 30000 bytes are left
      // and the pieces hold 24000, the FIN must wait, or the stream would end 6000 bytes early.
      const std::size_t covered = s->send.Peek(s->handed, left, pieces.data(), pieces.size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        vecs[i].base = static_cast<std::uint8_t*>(const_cast<void*>(pieces[i].data()));
        vecs[i].len = pieces[i].size();
      }
      if (s->fin_wanted && covered == left) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, buf, max_payload, &datalen, flags, sid,
                                                     vecs.data(), count, ts);
    if (n < 0) {
      // Negative but no failure: the data was taken, the packet still has room and nothing is to
      // be sent yet. The loop must call ngtcp2 again, with another stream or with -1, to finish
      // that packet.
      if (n == NGTCP2_ERR_WRITE_MORE && s) {
        AccountHanded(*s, datalen, flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
        if (!s->HasSomethingToHand()) {
          s->queued = false;
          send_list_.pop_front();
        } else {
          send_list_.push_back(s);  // round robin
          send_list_.pop_front();
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        // The next pass takes the stream off the list. OnExtendMaxStreamData clears the mark when
        // the peer grants more.
        s->blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        // The peer asked us to stop sending (or the stream is over): nothing queued will
        // be acknowledged now.
        s->send_error = asio::error::broken_pipe;
        // Clearing the buffer and handed together keeps handed within the buffer's size. With
        // send_error set, the next pass drops the stream from the list.
        s->send.Clear();
        s->handed = 0;
        FinishWrite(*s, s->send_error, 0);
        continue;
      }
      FailWith(static_cast<int>(n));
      return;
    }
    // A stream with more to send stays at the front and starts the next packet. When n is 0,
    // datalen is still -1 and nothing is counted.
    if (s) {
      AccountHanded(*s, datalen, flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
      if (!s->HasSomethingToHand()) {
        s->queued = false;
        send_list_.pop_front();
      }
    }
    if (n == 0) break;  // nothing more to send, or congestion and pacing say wait
    // False means that the socket was full and the packet is parked, or that the connection ended
    // during the send.
    if (!SendPacket(buf, static_cast<std::size_t>(n), ps.path)) break;
    // With 200 packets ready, the rounds send 64, 64, 64 and 8.
    if (++packets == kMaxPacketsPerFlush) {
      ScheduleFlush();  // more after other work had its turn
      break;
    }
  }
  // Once per batch, after the loop and with the same time stamp: ngtcp2 works out from the packets
  // just written when pacing allows the next. It must come before ArmTimer, because it can move
  // the expiry.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  ArmTimer();
}

// Returns whether the caller may go on sending. A dropped packet still counts as true, since loss
// recovery deals with it.
bool ConnectionCore::SendPacket(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path) {
  const udp::endpoint to = path.remote.addrlen > 0 ? EndpointOf(path.remote) : remote_;
  ErrorCode ec;
  socket_->send_to(asio::buffer(data, len), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    // ngtcp2 already counts this packet as sent, so it is kept and retried instead of being built
    // again. The copy is needed because data usually points into the shared transmit buffer.
    unsent_.assign(data, data + len);
    unsent_to_ = to;
    WaitWritable();
    return false;
  }
  if (ec == asio::error::connection_refused) {
    OnRefused();  // the error of an earlier packet, reported on this send
    // OnRefused ends only a client, so a server goes on with its next packet.
    return !closed_;
  }
  // Other send errors (an unreachable peer, a full queue) count as loss: ngtcp2 sends
  // again or lets the connection time out.
  return true;
}

// Only one wait is outstanding at a time, because wait_writable_ stops Flush from sending. The
// handler holds a weak pointer, so a full socket does not keep the connection alive.
void ConnectionCore::WaitWritable() {
  wait_writable_ = true;
  socket_->async_wait(udp::socket::wait_write, [weak = weak_from_this()](ErrorCode ec) {
    auto self = weak.lock();
    if (!self || ec || self->closed_) return;
    self->wait_writable_ = false;
    ErrorCode sec;
    self->socket_->send_to(asio::buffer(self->unsent_), self->unsent_to_, 0, sec);
    // The packet stays parked and the wait starts again. Any other result, errors included, lets
    // go of the packet and resumes normal sending.
    if (sec == asio::error::would_block || sec == asio::error::try_again) return self->WaitWritable();
    self->unsent_.clear();
    self->Flush();
  });
}

void ConnectionCore::ArmTimer() {
  if (closed_) return;
  const std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  // The timer is already set for this moment; most flushes leave without touching it if the expiry
  // did not move.
  if (expiry == timer_expiry_) return;
  timer_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  // Setting a new time cancels the earlier wait. A time already past makes the timer fire at once.
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this(), expiry](ErrorCode ec) {
    auto self = weak.lock();
    // A handler that was already queued when the timer moved can still arrive without an error;
    // comparing its expiry with the current one filters it out.
    if (!self || ec || self->timer_expiry_ != expiry) return;
    // Marks the timer as idle, so ArmTimer sets it again even if ngtcp2 reports the same expiry.
    self->timer_expiry_ = UINT64_MAX;
    self->OnTimer();
  });
}

void ConnectionCore::OnTimer() {
  if (closed_) return;
  // This only updates ngtcp2's state, for instance by declaring packets lost. The Flush below
  // sends what results and re-arms the timer.
  const int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) return FailWith(rv);
  Flush();
}

// Sorts ngtcp2 errors into those that end quietly (time-outs, a close from the peer, a dropped
// connection) and those the peer is told about with a CONNECTION_CLOSE packet.
void ConnectionCore::FailWith(int rv) {
  if (closed_) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    return Teardown(Error::Wrap("quic: no activity within the idle time-out", Error::FromCode(asio::error::timed_out)));
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    return Teardown(Error::Wrap("quic: handshake did not finish in time", Error::FromCode(asio::error::timed_out)));
  }
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::string text =
        ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
            ? fmt::format("quic: connection closed by the peer (application error {})", ccerr.error_code)
            : fmt::format("quic: connection closed by the peer (transport error {})", ccerr.error_code);
    // The reason is the peer's text with a length and no terminator; at most 256 bytes of it go
    // into the message.
    if (ccerr.reasonlen > 0)
      text += ": " + std::string(reinterpret_cast<const char*>(ccerr.reason), std::min<std::size_t>(ccerr.reasonlen, 256));
    return Teardown(Error::WithCause(text, Error::FromCode(asio::error::connection_aborted)));
  }
  if (rv == NGTCP2_ERR_DROP_CONN) return Teardown(Error::FromCode(asio::error::connection_aborted));
  // A local or protocol error: tell the peer why, then end.
  ngtcp2_connection_close_error ccerr;
  Error err;
  if (rv == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    err = Error::New("quic: " + HandshakeFailure(tls_.get(), alert));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    err = Error::New(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  }
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, TxBuffer(),
                                                              kMaxUdpPayload, &ccerr, Now());
    // The close packet has to go out before Teardown, which closes the client's socket.
    if (n > 0) SendPacket(TxBuffer(), static_cast<std::size_t>(n), ps.path);
  }
  Teardown(std::move(err));
}

void ConnectionCore::Close(std::uint64_t app_error_code, std::string_view reason) {
  if (closed_) return;
  if (conn_ != nullptr && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, app_error_code,
                                                        reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, TxBuffer(),
                                                              kMaxUdpPayload, &ccerr, Now());
    if (n > 0) SendPacket(TxBuffer(), static_cast<std::size_t>(n), ps.path);
  }
  Teardown(Error::WithCause("quic: connection closed", Error::FromCode(asio::error::connection_aborted)));
}

// The first caller's error is the one kept; later calls return at once. So a refused send during
// Close or FailWith, which already tears the client down, leaves the second call without effect.
void ConnectionCore::Teardown(Error err) {
  if (closed_) return;
  // Set before the handlers and waiters below are served, so that anything they trigger sees a
  // closed connection.
  closed_ = true;
  close_error_ = std::move(err);
  timer_.cancel();
  timer_expiry_ = UINT64_MAX;
  // The loop walks a local map, so nothing called from it can change the map under it.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->gone = true;
    // A stream whose FIN has arrived gets no read error: its data is complete and can still end
    // normally.
    if (!s->recv_fin && !s->recv_error) s->recv_error = asio::error::connection_aborted;
    if (!s->send_error) s->send_error = asio::error::connection_aborted;
    ServeRead(s);
    FinishWrite(*s, s->send_error, 0);
    s->send.Clear();
  }
  send_list_.clear();
  accept_queue_.clear();
  // The waiters in OpenStream, AcceptStream and Handshake wake, see closed_ and return
  // close_error_, which is why both are set above.
  stream_credit_.NotifyAll();
  accepted_.NotifyAll();
  handshake_signal_.NotifyAll();
  if (auto table = table_.lock()) {
    for (const auto& cid : cids_) table->RemoveCid(cid);
  }
  cids_.clear();
  // A server connection leaves the socket open, since it belongs to the server's other connections
  // too.
  if (!server_ && socket_) {
    ErrorCode ec;
    socket_->close(ec);  // ends the client's receive loop
  }
}

// ------------------------------------------------------------------ ngtcp2 callbacks

void ConnectionCore::OnHandshakeCompleted() {
  handshake_done_ = true;
  handshake_signal_.NotifyAll();
}

// Null for an unknown ID; the callbacks have to expect that, as a stream leaves the map when it
// closes.
StreamPtr ConnectionCore::Find(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

int ConnectionCore::OnRecvStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  auto s = Find(id);
  if (!s || s->app_closed) {
    // Nobody reads it: the credit goes back at once.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    // The connection window is shared, so discarded bytes that were not credited back would leave
    // less for the other streams.
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  if (len > 0) s->recv.Append(std::span(data, len));
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  // Runs for a FIN without data as well, so that a waiting read learns of the end.
  ServeRead(s);
  return 0;
}

int ConnectionCore::OnAckedStreamData(std::int64_t id, std::uint64_t len) {
  auto s = Find(id);
  if (!s) return 0;
  // Acknowledged bytes are at the front of the buffer. With 5000 buffered, 3000 handed and 1200
  // acknowledged, 3800 and 1800 remain, and the 2000 not yet handed are untouched. The min covers
  // a buffer that was cleared in the meantime.
  const std::size_t n = std::min<std::size_t>(len, s->handed);
  s->send.Consume(n);
  s->handed -= n;
  // The freed space may let a waiting write go on.
  ServeWrite(s);
  return 0;
}

int ConnectionCore::OnStreamOpen(std::int64_t id) {
  // Only bidirectional streams of the peer get here: we allow no unidirectional ones.
  if (ngtcp2_conn_is_local_stream(conn_, id)) return 0;
  auto s = std::make_shared<StreamState>(id);
  streams_.emplace(id, s);
  accept_queue_.push_back(s);
  accepted_.NotifyAll();
  return 0;
}

int ConnectionCore::OnStreamClose(std::int64_t id) {
  // The library leaves it to us to let the peer open another stream in its place.
  if (!ngtcp2_conn_is_local_stream(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  // Keeps the state alive after it leaves the map, because pending operations are still served
  // below.
  auto s = it->second;
  streams_.erase(it);
  s->gone = true;
  // An end without a FIN is reported as a reset, so a reader cannot take cut-off data for
  // complete. An error recorded earlier is kept.
  if (!s->recv_fin && !s->recv_error) s->recv_error = asio::error::connection_reset;
  if (!s->fin_handed && !s->send_error && !s->app_closed) s->send_error = asio::error::connection_reset;
  s->send.Clear();
  s->handed = 0;
  ServeRead(s);
  // A pending write must not be left hanging, so broken_pipe stands in when no send error was
  // recorded, as after a FIN that was handed over.
  FinishWrite(*s, s->send_error ? s->send_error : ErrorCode(asio::error::broken_pipe), 0);
  return 0;
}

int ConnectionCore::OnStreamReset(std::int64_t id) {
  if (auto s = Find(id)) {
    // Only the receiving half ends; the stream stays in the map and can go on sending.
    s->recv_error = asio::error::connection_reset;
    ServeRead(s);
  }
  return 0;
}

int ConnectionCore::OnNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  *cid = RandomCid(cidlen);
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // A client has no table: it finds its packets by its own socket, so there is nothing to
  // register.
  if (auto table = table_.lock()) {
    cids_.push_back(CidKey(*cid));
    table->AddCid(cids_.back(), shared_from_this());
  }
  return 0;
}

int ConnectionCore::OnRemoveConnectionId(const ngtcp2_cid* cid) {
  const auto key = CidKey(*cid);
  auto it = std::find(cids_.begin(), cids_.end(), key);
  // Only IDs still listed in cids_ are taken out of the table, which keeps the two in step.
  if (it != cids_.end()) {
    cids_.erase(it);
    if (auto table = table_.lock()) table->RemoveCid(key);
  }
  return 0;
}

void ConnectionCore::OnExtendMaxLocalStreams() { stream_credit_.NotifyAll(); }

void ConnectionCore::OnExtendMaxStreamData(std::int64_t id) {
  // Without clearing the mark, Flush would drop the stream from the list again.
  if (auto s = Find(id); s && s->blocked) {
    s->blocked = false;
    QueueSend(s);
  }
}

// ------------------------------------------------------------------ connection operations

Awaitable<Error> ConnectionCore::Handshake() {
  // Holds the connection across the suspensions below, even if the caller lets go of it meanwhile.
  auto keep = shared_from_this();
  while (!handshake_done_ && !closed_) {
    if (!co_await handshake_signal_.Wait()) co_return Error::FromCode(asio::error::operation_aborted);
  }
  // Checked after the loop because a connection can finish its handshake and close before this
  // coroutine resumes; the close then wins.
  if (closed_) co_return close_error_;
  co_return Error{};
}

// Opening is local and sends nothing: the peer learns of the stream from its first data or FIN.
Awaitable<Result<ConnPtr>> ConnectionCore::OpenStream() {
  auto keep = shared_from_this();
  for (;;) {
    // Checked on each pass, since the connection may have closed during the wait.
    if (closed_) co_return close_error_;
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(id);
      streams_.emplace(id, s);
      co_return MakeStream(s);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return Error::New(fmt::format("quic: open stream: {}", ngtcp2_strerror(rv)));
    // The peer's stream limit is reached: wait until it lets us open another.
    if (!co_await stream_credit_.Wait()) co_return Error::FromCode(asio::error::operation_aborted);
  }
}

Awaitable<Result<ConnPtr>> ConnectionCore::AcceptStream() {
  auto keep = shared_from_this();
  for (;;) {
    while (!accept_queue_.empty()) {
      auto s = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      // A stream that ended before anyone accepted it is skipped, along with any data it had
      // received.
      if (!s->gone) co_return MakeStream(s);
    }
    if (closed_) co_return close_error_;
    if (!co_await accepted_.Wait()) co_return Error::FromCode(asio::error::operation_aborted);
  }
}

}  // namespace brindlow::net::quic::detail
