/*
 * Carries a session from login to teardown. NewControl wires the dispatcher, the transporter and
 * the two managers together, and Run starts the worker, which runs the dispatcher, spawns the
 * heartbeat tasks and waits for the dispatcher to finish. A heartbeat timeout, an error in a pong
 * or GracefulClose closes the connection under the dispatcher; once the dispatcher is done, the
 * worker closes the managers and sets done_, which Wait needs before it collects the remaining
 * tasks.
 */
#include "client/control.h"

#include "base/backoff.h"
#include "msg/io.h"
#include "net/layer/crypto_conn.h"

namespace brindlow::client {

// What the session offers its visitors. It lives as long as the session's visitor manager.
class Control::VisitorHelper final : public visitor::Helper {
 public:
  // Keeps a plain reference, so the helper must not outlive its Control.
  explicit VisitorHelper(Control& ctl) : ctl_(ctl) {}
  Awaitable<Result<net::ConnPtr>> ConnectServer() override { return ctl_.connectServer(); }
  std::string RunID() override { return ctl_.session_.RunID; }
  // vm_ is looked up at the time of the call, because the helper is built before the visitor
  // manager exists.
  Error TransferConn(const std::string& name, net::ConnPtr conn) override {
    return ctl_.vm_->TransferConn(name, std::move(conn));
  }
  std::shared_ptr<vnet::Controller> VNetController() override { return ctl_.session_.VnetController; }

 private:
  Control& ctl_;
};

// The wiring happens here and not in the constructor because the handlers need a weak pointer to
// the object, which exists only once a shared_ptr owns it. If the encryption layer fails, the
// half-built Control is dropped and its destructor closes the connection.
Result<std::shared_ptr<Control>> Control::NewControl(ContextPtr ctx, SessionContext session, Executor ex,
                                                     Clock& clock) {
  auto c = std::make_shared<Control>(Private{}, std::move(ctx), std::move(session), std::move(ex), clock);
  net::Conn& conn = *c->session_.Conn;
  c->rw_ = &conn;
  if (c->session_.ConnEncrypted) {
    auto enc = net::NewCryptoReadWriter(conn, c->session_.Common->Auth.Token);
    if (!enc.ok()) return enc.error();
    c->control_stream_ = std::move(enc).value();
    c->rw_ = c->control_stream_.get();
  }
  c->dispatcher_ = msg::NewDispatcher(*c->rw_, c->ctx_);
  // The Control owns the dispatcher, which holds these handlers; a strong pointer in them would
  // form a cycle and keep both alive for good.
  std::weak_ptr<Control> weak = c;
  auto bind = [weak](Awaitable<void> (Control::*fn)(msg::Message)) -> msg::Dispatcher::Handler {
    return [weak, fn](msg::Message m) -> Awaitable<void> {
      // The locked pointer is held across the co_await, so the Control stays alive until the
      // handler has finished. A message that comes after its end is dropped.
      if (auto self = weak.lock()) {
        auto handle = ((*self).*fn)(std::move(m));
        co_await std::move(handle);
      }
    };
  };
  // This handler waits for a connection and for the server's answer on it, so it goes through
  // AsyncHandler. The other three wait for nothing and are registered directly.
  c->dispatcher_->RegisterHandler<msg::ReqWorkConn>(c->dispatcher_->AsyncHandler(bind(&Control::HandleReqWorkConn)));
  c->dispatcher_->RegisterHandler<msg::NewProxyResp>(bind(&Control::HandleNewProxyResp));
  c->dispatcher_->RegisterHandler<msg::NatHoleResp>(bind(&Control::HandleNatHoleResp));
  c->dispatcher_->RegisterHandler<msg::Pong>(bind(&Control::HandlePong));

  c->transporter_ = std::make_unique<MessageTransporter>(c->dispatcher_->SendChannel());
  // The raw pointer captured below stays valid because transporter_ is declared before pm_ and is
  // therefore destroyed after it.
  auto* transporter = c->transporter_.get();
  c->pm_ = std::make_unique<proxy::Manager>(
      c->ctx_, c->session_.Common, [transporter](msg::Message m) { return transporter->TrySend(std::move(m)); },
      c->ex_, clock);
  c->pm_->SetVnetController(c->session_.VnetController);
  c->visitor_helper_ = std::make_unique<VisitorHelper>(*c);
  c->vm_ = std::make_unique<visitor::Manager>(c->ctx_, c->session_.Common, *c->visitor_helper_, c->ex_, clock);
  return c;
}

// last_pong_ starts at the current time, so the heartbeat checker allows a full timeout before the
// first pong.
Control::Control(Private, ContextPtr ctx, SessionContext session, Executor ex, Clock& clock)
    : ctx_(std::move(ctx)),
      xl_(xlog::FromContextSafe(ctx_)),
      session_(std::move(session)),
      ex_(std::move(ex)),
      clock_(clock),
      last_pong_(clock.Now().time_since_epoch().count()),
      tasks_(ex_, ctx_) {}

Control::~Control() {
  tasks_.StopAll();
  if (session_.Conn) session_.Conn->Close();
}

void Control::Run(const ProxyList& proxies, const VisitorList& visitors) {
  // Without a worker nothing would ever set done_; the flag lets Wait return at once when Run was
  // not called.
  started_ = true;
  auto self = shared_from_this();
  // The task holds a strong pointer, so the Control lives at least until the worker ends.
  tasks_.Spawn("control worker", [self](ContextPtr ctx) -> Awaitable<void> {
    auto work = self->Worker(std::move(ctx));
    co_await std::move(work);
  });
  pm_->UpdateAll(proxies);
  vm_->UpdateAll(visitors);
}

Error Control::UpdateAllConfigurer(const ProxyList& proxies, const VisitorList& visitors) {
  pm_->UpdateAll(proxies);
  vm_->UpdateAll(visitors);
  return {};
}

Awaitable<void> Control::Worker(ContextPtr ctx) {
  const auto& t = session_.Common->Transport;
  dispatcher_->Run();
  auto self = shared_from_this();
  if (t.HeartbeatInterval > 0) {
    const Duration interval = std::chrono::seconds(t.HeartbeatInterval);
    tasks_.Spawn("heartbeat sender", [self, interval](ContextPtr c) -> Awaitable<void> {
      auto run = self->HeartbeatSender(std::move(c), interval);
      co_await std::move(run);
    });
    // The checker is started only along with the sender: without pings there would be no pongs to
    // measure.
    if (t.HeartbeatTimeout > 0) {
      const Duration timeout = std::chrono::seconds(t.HeartbeatTimeout);
      tasks_.Spawn("heartbeat checker", [self, timeout](ContextPtr c) -> Awaitable<void> {
        auto run = self->HeartbeatChecker(std::move(c), timeout);
        co_await std::move(run);
      });
    }
  }
  // Teardown must run even when the session's context is cancelled.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await dispatcher_->Done().WaitUncancellable();
  xl_->Debugf("control message dispatcher exited");
  // The connection goes first and done_ is set last, so whoever waits on done_ finds both managers
  // already closed.
  closeSession();
  pm_->Close();
  vm_->Close();
  done_.Set();
}

// The encryption layer, present only when it is on, is closed before the connection beneath it.
// Closing the connector also ends the work connections that are streams of its shared transport.
void Control::closeSession() {
  if (control_stream_) control_stream_->Close();
  session_.Conn->Close();
  if (session_.Connector) (void)session_.Connector->Close();
}

// The managers close while the control connection is still open, so that messages to the server
// can go out during the pause. The worker's teardown closes them again afterwards, so their Close
// must bear a second call.
Awaitable<void> Control::GracefulClose(Duration pause) {
  pm_->Close();
  vm_->Close();
  if (pause.count() > 0) {
    auto sleep = Sleep(pause);
    co_await std::move(sleep);
  }
  closeSession();
}

// Tasks are stopped only after done_ and the dispatcher's end; that stop ends heartbeat loops
// still sleeping. Must not be awaited from a task of tasks_, which would then wait for itself.
Awaitable<void> Control::Wait() {
  if (!started_) co_return;
  auto done = done_.WaitUncancellable();
  co_await std::move(done);
  auto dispatcher_done = dispatcher_->Wait();
  co_await std::move(dispatcher_done);
  tasks_.StopAll();
  auto tasks = tasks_.Wait();
  co_await std::move(tasks);
  auto conns = pm_->WaitWorkConns();
  co_await std::move(conns);
  auto visitors = vm_->Wait();
  co_await std::move(visitors);
}

Awaitable<Result<net::ConnPtr>> Control::connectServer() {
  auto connect = session_.Connector->Connect();
  co_return co_await std::move(connect);
}

// Opens a connection, announces it with the run ID and authentication data, waits for
// StartWorkConn and hands it to the proxy manager. A failure closes this connection only; the
// session goes on.
Awaitable<void> Control::HandleReqWorkConn(msg::Message) {
  auto connect = connectServer();
  auto conn_r = co_await std::move(connect);
  if (!conn_r.ok()) {
    xl_->Warnf("start new connection to server error: %v", conn_r.error());
    co_return;
  }
  net::ConnPtr conn = std::move(conn_r).value();
  msg::NewWorkConn nwc;
  nwc.RunID = session_.RunID;
  auto set = session_.AuthSetter->SetNewWorkConn(nwc);
  if (Error err = co_await std::move(set)) {
    xl_->Warnf("error during NewWorkConn authentication: %v", err);
    conn->Close();
    co_return;
  }
  const msg::Message out{std::move(nwc)};
  auto write = msg::WriteMsg(*conn, out);
  if (Error err = co_await std::move(write)) {
    xl_->Warnf("work connection write to server error: %v", err);
    conn->Close();
    co_return;
  }
  msg::StartWorkConn start;
  auto read = msg::ReadMsgInto(*conn, start);
  if (Error err = co_await std::move(read)) {
    xl_->Tracef("work connection closed before response StartWorkConn message: %v", err);
    conn->Close();
    co_return;
  }
  if (!start.Error.empty()) {
    xl_->Errorf("StartWorkConn contains error: %s", start.Error);
    conn->Close();
    co_return;
  }
  if (work_conn_callback_ && !start.ProxyName.empty()) work_conn_callback_(start.ProxyName);
  // Copied first because start is moved in the same call, where the order in which arguments are
  // evaluated is not fixed.
  const std::string name = start.ProxyName;
  pm_->HandleWorkConn(name, std::move(conn), std::move(start));
}

Awaitable<void> Control::HandleNewProxyResp(msg::Message m) {
  const auto& resp = std::get<msg::NewProxyResp>(m);
  // The server's own error text goes in as well, and the result of StartProxy decides which line
  // is logged.
  if (Error err = pm_->StartProxy(resp.ProxyName, resp.RemoteAddr, resp.Error)) {
    xl_->Warnf("[%s] 隧道启动失败：%v", resp.ProxyName, err);
  } else {
    xl_->Infof("[%s] 隧道启动成功", resp.ProxyName);
  }
  co_return;
}

Awaitable<void> Control::HandleNatHoleResp(msg::Message m) {
  // The ID is copied out before the message is moved away.
  const std::string tid = std::get<msg::NatHoleResp>(m).TransactionID;
  if (!transporter_->DispatchWithType(std::move(m), std::string(msg::kTypeNameNatHoleResp), tid)) {
    xl_->Tracef("dispatch NatHoleResp message to related proxy error");
  }
  co_return;
}

Awaitable<void> Control::HandlePong(msg::Message m) {
  const auto& pong = std::get<msg::Pong>(m);
  if (!pong.Error.empty()) {
    xl_->Errorf("pong message contains error: %s", pong.Error);
    closeSession();
    co_return;
  }
  // Stored as a bare tick count so that it fits an atomic; HeartbeatChecker turns it back into a
  // time point.
  last_pong_ = clock_.Now().time_since_epoch().count();
  xl_->Debugf("receive heartbeat from server");
  co_return;
}

Awaitable<void> Control::HeartbeatSender(ContextPtr ctx, Duration interval) {
  BackoffOptions o;
  o.duration = interval;
  o.factor = 2;
  o.jitter = 0.1;
  // Equal to the normal interval, so the factor of 2 cannot stretch the waits beyond it.
  o.max = interval;
  o.failure_start = std::chrono::seconds(1);
  BackoffManager backoff(o, clock_);
  // Capturing this is enough, since the loop is awaited here and the spawned task holds the
  // Control.
  auto loop = BackoffUntil(ctx, clock_, backoff, [this]() -> Awaitable<RoundResult> {
    if (done_.IsSet()) co_return RoundResult{true, false};
    xl_->Debugf("send heartbeat to server");
    msg::Ping ping;
    auto set = session_.AuthSetter->SetPing(ping);
    // One failed authentication only skips a ping. If it keeps failing, no pongs arrive and the
    // checker, when enabled, ends the session.
    if (Error err = co_await std::move(set)) {
      xl_->Warnf("error during ping authentication: %v, skip sending ping message", err);
      co_return RoundResult{false, true};
    }
    auto send = dispatcher_->Send(std::move(ping));
    (void)co_await std::move(send);  // queued, or the session is over
    co_return RoundResult{done_.IsSet(), false};
  });
  co_await std::move(loop);
}

Awaitable<void> Control::HeartbeatChecker(ContextPtr ctx, Duration timeout) {
  for (;;) {
    auto sleep = clock_.SleepUntil(clock_.Now() + std::chrono::seconds(1));
    const bool slept = co_await std::move(sleep);
    if (!slept) co_return;
    if (done_.IsSet()) co_return;
    const auto last = Clock::TimePoint(Clock::TimePoint::duration(last_pong_.load()));
    // Checked about once a second and strictly greater: with a timeout of 90 s, a silence of
    // exactly 90 s passes and the next check closes the session.
    if (clock_.Now() - last > std::chrono::duration_cast<Clock::TimePoint::duration>(timeout)) {
      xl_->Warnf("heartbeat timeout");
      closeSession();
      co_return;
    }
  }
}

}  // namespace brindlow::client
