/*
 * Drives one nghttp2 server session with two coroutines over a connection. The reader feeds
 * received bytes to nghttp2, whose callbacks fill the stream objects and start a handler task per
 * request; the writer sends the frames nghttp2 has ready and sleeps until woken. Handlers act
 * through their stream, which reaches the session by weak pointer, changes nghttp2's state and
 * wakes the writer. No lock guards this shared state, so session, streams and handlers must run
 * one at a time on the same executor.
 */
#include "client/plugin/h2_server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "base/task.h"

namespace brindlow::plugin {

namespace {

using namespace std::chrono_literals;

// What one client may make us hold: streams at once, the request body window each
// stream gets (flow control keeps the client within it), and the response bytes queued
// per stream before the handler waits.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
constexpr std::int32_t kStreamWindow = 1 << 20;
// Tested before a piece is added, so one piece may overshoot it: 255 KiB queued plus a 64 KiB
// piece makes 319 KiB.
constexpr std::size_t kResponseQueueLimit = 256 * 1024;
constexpr std::size_t kHeaderListLimit = 1 << 20;
// A connection with no stream open is closed after this long without a frame, as an
// HTTP/1.1 connection is when its next request header does not come.
constexpr auto kIdleTimeout = 60s;
// How long one write to the client may wait for room.
constexpr auto kWriteTimeout = 60s;

}  // namespace

// Owns the connection and the nghttp2 session, which holds a raw pointer back to this object as
// its user data. Streams refer to it weakly, so a handler that keeps a stream does not keep the
// session alive.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(net::ConnPtr conn, ContextPtr ctx, H2Handler handler, const Executor& ex)
      : conn_(std::move(conn)), handler_(std::move(handler)), ex_(ex), wake_(ex), streams_tasks_(ex, ctx) {}

  ~H2Session() {
    if (ng_) nghttp2_session_del(ng_);
  }

  // Must succeed before Run, since reader and writer use ng_. The settings are only queued here;
  // the writer sends them as its first output.
  Error Init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return Error::New("http2: out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Session::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::OnStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Window updates are sent as the handler takes request bytes, not as they arrive.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // nghttp2 refuses to send header blocks above 64 KiB by default; this raises the limit to 1
    // MiB.
    nghttp2_option_set_max_send_header_block_length(opt, kHeaderListLimit);
    const int rv = nghttp2_session_server_new2(&ng_, cb, this, opt);
    // The session has its own copy of the callbacks and options, so both objects can go, whether
    // or not creation succeeded.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Error::New(std::string("http2: ") + nghttp2_strerror(rv));
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderListLimit)},
    };
    if (int r = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); r != 0)
      return Error::New(std::string("http2: ") + nghttp2_strerror(r));
    return {};
  }

  // Either coroutine ending brings down the other: the reader sets reading_done_ and wakes the
  // writer, and the writer closes the connection, which fails the pending read.
  Awaitable<void> Run() {
    using namespace asio::experimental::awaitable_operators;
    try {
      auto reader = Reader();
      auto writer = Writer();
      co_await (std::move(reader) && std::move(writer));
    } catch (const boost::system::system_error&) {
      // Cancelled with the plugin: the streams are ended below all the same.
    }
    // After a cancellation the next co_await would throw; turning that off lets the wait for the
    // handler tasks below run.
    co_await asio::this_coro::throw_if_cancelled(false);
    // Set before the streams are aborted, so that anything their abort callbacks call on the
    // session returns without touching nghttp2.
    dead_ = true;
    conn_->Close();
    for (auto& [id, s] : streams_) s->Abort();
    streams_.clear();
    streams_tasks_.StopAll();
    co_await streams_tasks_.Wait();
  }

  // For the streams.
  bool Alive() const { return !dead_; }
  void Consume(std::int32_t id, std::size_t n) {
    if (dead_) return;
    // Credits both the stream's and the connection's window; nghttp2 decides when a WINDOW_UPDATE
    // is due.
    nghttp2_session_consume(ng_, id, n);
    WakeWriter();
  }
  void ResumeData(std::int32_t id) {
    if (dead_) return;
    // Once ReadResponseBody has returned DEFERRED, nghttp2 does not ask for that stream's data
    // again until this call. With nothing deferred it returns an error, which can be ignored.
    nghttp2_session_resume_data(ng_, id);
    WakeWriter();
  }
  int SubmitResponse(std::int32_t id, unsigned status, const std::vector<std::pair<std::string, std::string>>& headers,
                     bool has_body) {
    if (dead_) return NGHTTP2_ERR_INVALID_STATE;
    const std::string status_text = std::to_string(status);
    std::vector<nghttp2_nv> nv;
    nv.reserve(headers.size() + 1);
    auto add = [&nv](const std::string& name, const std::string& value) {
      // The entries only point at the strings. Without NO_COPY flags nghttp2 copies them during
      // the submit, so they need to live no longer than this call.
      nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status";
    // Pseudo-headers must come before the regular fields.
    add(kStatus, status_text);
    for (const auto& [name, value] : headers) add(name, value);
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Session::ReadResponseBody;
    // A null provider makes the HEADERS frame itself end the stream.
    const int rv = nghttp2_submit_response(ng_, id, nv.data(), nv.size(), has_body ? &provider : nullptr);
    WakeWriter();
    return rv;
  }
  void ResetStream(std::int32_t id) {
    if (dead_) return;
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    WakeWriter();
  }

 private:
  static H2Session& Self(void* user_data) { return *static_cast<H2Session*>(user_data); }

  std::shared_ptr<H2Stream> Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = Self(user_data);
    // Only the HEADERS frame that opens a request creates a stream.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::int32_t id = frame->hd.stream_id;
    self.streams_[id] = std::make_shared<H2Stream>(self.weak_from_this(), id, self.ex_);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& self = Self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = self.Find(frame->hd.stream_id);
    if (!s) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    // nghttp2 has checked the fields (lower case, no connection-specific ones, pseudo
    // headers first and once).
    if (n == ":method") {
      s->method = std::move(v);
    } else if (n == ":scheme") {
      s->scheme = std::move(v);
    } else if (n == ":authority") {
      s->authority = std::move(v);
    } else if (n == ":path") {
      s->path = std::move(v);
    } else {
      if (n == "content-length") {
        char* end = nullptr;
        const auto len = std::strtoull(v.c_str(), &end, 10);
        // Taken only if the whole value parses: "42" gives 42, while "42x" leaves content_length
        // unset. The field stays in headers either way.
        if (end != v.c_str() && *end == '\0') s->content_length = len;
      }
      s->headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = Self(user_data);
    auto s = self.Find(frame->hd.stream_id);
    if (!s) return 0;
    const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Set before the handler starts, so RequestHasBody is already right for a request without a
      // body.
      if (ended) s->request_ended_ = true;
      self.StartHandler(s);
    } else if (frame->hd.type == NGHTTP2_DATA && ended) {
      // The frame's data chunks were delivered before this callback, so the last bytes are already
      // in request_body_ when the reader wakes.
      s->request_ended_ = true;
      s->Wake();
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                         void* user_data) {
    auto& self = Self(user_data);
    auto s = self.Find(id);
    if (!s) {
      // Nobody reads these bytes: give their window back at once.
      nghttp2_session_consume(ng, id, len);
      return 0;
    }
    s->request_body_.append(reinterpret_cast<const char*>(data), len);
    s->Wake();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    auto& self = Self(user_data);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    // The handler task holds its own reference, so the stream object outlives its removal from the
    // map.
    auto s = std::move(it->second);
    self.streams_.erase(it);
    // Closed before its answer was complete: the client reset it or gave up.
    if (!(s->response_ended_ && s->response_sent_ == s->response_body_.size())) s->Abort();
    return 0;
  }

  // Called by nghttp2 while the writer collects output. With 40000 bytes queued and room for 16384
  // a call, it hands out 16384, 16384 and 7232; the third call empties the queue and, if the body
  // has ended, also sets EOF. Otherwise the next call finds nothing and defers the stream until
  // ResumeData.
  static ssize_t ReadResponseBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                  std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    auto& self = Self(user_data);
    auto s = self.Find(id);
    // This error resets the one stream and leaves the connection running.
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t queued = s->response_body_.size() - s->response_sent_;
    const std::size_t n = std::min(length, queued);
    std::memcpy(buf, s->response_body_.data() + s->response_sent_, n);
    s->response_sent_ += n;
    if (s->response_sent_ == s->response_body_.size()) {
      s->response_body_.clear();
      s->response_sent_ = 0;
      if (s->response_ended_) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    if (n == 0 && !s->response_ended_) return NGHTTP2_ERR_DEFERRED;
    s->Wake();  // room for the handler's next piece
    return static_cast<ssize_t>(n);
  }

  void StartHandler(const std::shared_ptr<H2Stream>& s) {
    streams_tasks_.Spawn("http2 stream", [handler = handler_, s](ContextPtr) -> Awaitable<void> {
      auto serve = handler(s);
      co_await std::move(serve);
    });
  }

  // Without a pending wait this does nothing, yet no wake-up is lost: the writer asks nghttp2 for
  // output again before it sleeps, with no suspension in between.
  void WakeWriter() { wake_.cancel(); }

  Awaitable<void> Reader() {
    std::vector<char> buf(16 * 1024);
    for (;;) {
      conn_->SetReadDeadline(streams_.empty() ? std::chrono::steady_clock::now() + kIdleTimeout : net::Deadline{});
      auto [ec, n] = co_await conn_->async_read_some(asio::buffer(buf), kUseTuple);
      if (ec || dead_) break;
      // The callbacks above run inside this call, so streams are created, filled and closed here.
      const auto rv = nghttp2_session_mem_recv(ng_, reinterpret_cast<const std::uint8_t*>(buf.data()), n);
      if (rv < 0) {
        log::Debugf("http2: %s", nghttp2_strerror(static_cast<int>(rv)));
        // nghttp2 has queued a GOAWAY for a protocol error: let the writer send it.
        WakeWriter();
        break;
      }
      // Input can make nghttp2 queue replies of its own, such as SETTINGS and PING
      // acknowledgements.
      WakeWriter();
      if (!nghttp2_session_want_read(ng_)) break;
    }
    reading_done_ = true;
    WakeWriter();
  }

  // Gathers frames into one buffer of about 64 KiB per write, and sleeps only when nghttp2 has
  // nothing to send.
  Awaitable<void> Writer() {
    std::string out;
    for (;;) {
      out.clear();
      while (!dead_ && out.size() < 64 * 1024) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(ng_, &data);
        if (n < 0) {
          // Frames gathered before the failure are still written; the next round then finds dead_
          // set and leaves.
          dead_ = true;
          break;
        }
        if (n == 0) break;
        // nghttp2's pointer is valid only until the next mem_send call, hence the copy.
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        // A client that stops reading ends its connection instead of holding it.
        conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kWriteTimeout);
        auto [ec, n] = co_await asio::async_write(*conn_, asio::buffer(out), kUseTuple);
        conn_->SetWriteDeadline(net::Deadline{});
        if (ec) break;
        // Handlers may have queued more during the write, so ask again before sleeping.
        continue;
      }
      if (dead_ || reading_done_ || (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_))) break;
      // The timer never expires by itself; only WakeWriter's cancel ends the wait.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kUseTuple);
    }
    dead_ = true;
    conn_->Close();  // ends the reader too
  }

  net::ConnPtr conn_;
  H2Handler handler_;
  Executor ex_;
  nghttp2_session* ng_ = nullptr;
  asio::steady_timer wake_;
  // Holds a stream from its request HEADERS until nghttp2 reports it closed; while the map is
  // empty, the next read gets the idle deadline.
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  TaskGroup streams_tasks_;
  // Never goes back to false; from then on the calls made by streams leave ng_ alone.
  bool dead_ = false;
  bool reading_done_ = false;
};

H2Stream::H2Stream(std::weak_ptr<H2Session> session, std::int32_t id, const Executor& ex)
    : session_(std::move(session)), id_(id), signal_(ex) {}

void H2Stream::Wake() { signal_.cancel(); }

// A Wake with no waiter is not remembered, so callers test their condition first and again after
// each return. Only one coroutine per stream may wait at a time, because setting the expiry
// cancels a wait already pending.
Awaitable<void> H2Stream::WaitForChange() {
  signal_.expires_at(asio::steady_timer::time_point::max());
  co_await signal_.async_wait(kUseTuple);
}

void H2Stream::Abort() {
  if (aborted_) return;
  // Set before the callback runs, so a nested Abort returns at once. A callback registered after
  // this point is not called; Aborted() tells the handler instead.
  aborted_ = true;
  Wake();
  if (auto f = std::move(on_abort_)) f();
}

// Buffered bytes come first, even after the end or an abort: with 10 buffered and room for 4,
// calls return 4, 4, 2 and then 0 if the request has ended. An empty buf would also give 0 while
// bytes wait, so pass a non-empty one.
Awaitable<Result<std::size_t>> H2Stream::ReadBody(std::span<char> buf) {
  for (;;) {
    if (!request_body_.empty()) {
      const std::size_t n = std::min(buf.size(), request_body_.size());
      std::memcpy(buf.data(), request_body_.data(), n);
      request_body_.erase(0, n);
      if (auto s = session_.lock()) s->Consume(id_, n);
      co_return n;
    }
    if (request_ended_) co_return std::size_t{0};
    if (aborted_) co_return Error::New("http2: stream closed before its request body ended");
    co_await WaitForChange();
  }
}

Error H2Stream::Respond(unsigned status, const std::vector<std::pair<std::string, std::string>>& headers,
                        bool has_body) {
  auto s = session_.lock();
  if (!s || aborted_) return Error::New("http2: stream closed");
  responded_ = true;
  // Lets OnStreamClose see a bodiless answer as complete instead of aborting the stream.
  if (!has_body) response_ended_ = true;
  if (int rv = s->SubmitResponse(id_, status, headers, has_body); rv != 0)
    return Error::New(std::string("http2: ") + nghttp2_strerror(rv));
  return {};
}

// data is copied only after the wait, so the caller must keep it valid until this completes.
Awaitable<Error> H2Stream::WriteBody(std::span<const char> data) {
  while (!aborted_ && response_body_.size() - response_sent_ >= kResponseQueueLimit) co_await WaitForChange();
  // Locked after the wait, since the session may have ended meanwhile.
  auto s = session_.lock();
  if (!s || aborted_ || !s->Alive()) co_return Error::New("http2: stream closed");
  response_body_.append(data.data(), data.size());
  s->ResumeData(id_);
  co_return Error{};
}

void H2Stream::EndBody() {
  response_ended_ = true;
  // If the queue had already drained, this makes nghttp2 ask once more and get zero bytes with
  // EOF, which ends the stream.
  if (auto s = session_.lock()) s->ResumeData(id_);
}

void H2Stream::Reset() {
  if (auto s = session_.lock()) s->ResetStream(id_);
}

Awaitable<void> ServeHTTP2(net::ConnPtr conn, ContextPtr ctx, H2Handler handler) {
  auto ex = co_await asio::this_coro::executor;
  // This coroutine holds the owning reference for the whole run; the session must be in a
  // shared_ptr because streams are given weak_from_this.
  auto session = std::make_shared<H2Session>(std::move(conn), std::move(ctx), std::move(handler), ex);
  if (Error err = session->Init()) {
    log::Warnf("%v", err);
    co_return;
  }
  co_await session->Run();
}

}  // namespace brindlow::plugin
