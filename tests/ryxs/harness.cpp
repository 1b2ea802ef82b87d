/*
 * Runs the server, the local services and the real client as coroutines on one io_context, so a
 * test that drives this context moves all of them. Tests adjust cfg and clock first, then start
 * the server, because the client's settings need its bound port. The server's event lines go into
 * a channel, from which tests learn when a proxy has started or closed. Finish ends everything in
 * order, and the destructor does the same by force for a test that broke off. The raw login
 * functions bypass the client and return the server's answer as it came.
 */
#include "ryxs/harness.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "auth/auth_key.h"
#include "auth/setter.h"
#include "base/json.h"
#include "client/proxy/tcp_proxy.h"
#include "msg/io.h"
#include "net/tcp.h"
#include "support/certs.h"

namespace brindlow::ryxs::test {

// The certificate is made anew for each harness and written to its temporary directory. The server
// presents it, and ClientConfig names the same file as the client's trusted CA.
Harness::Harness() {
  auto pair = brindlow::test::SelfSigned({"brindlow.test"});
  cert_file_ = dir_.Write("server.crt", pair.cert_pem);
  key_file_ = dir_.Write("server.key", pair.key_pem);
  cfg.BindAddr = "127.0.0.1";
  cfg.BindPort = 0;
  cfg.Auth.Token = kToken;
  cfg.Transport.TLS.CertFile = cert_file_;
  cfg.Transport.TLS.KeyFile = key_file_;
  tasks_.emplace(io.get_executor(), root);
  proxy::RegisterTCPFamilyProxies();
}

Harness::~Harness() {
  // A test that failed half-way: end what still runs before the members go.
  if (server) server->Stop();
  tasks_->StopAll();
  root->Cancel();
  // Cancelling only asks the tasks to end; they notice when the context runs. The wait is bounded
  // to 100 rounds of 20 ms, about 2 s, so a stuck task cannot hang the test run. Each round needs
  // restart(), since a context that ran out of work returns from run_for at once.
  for (int i = 0; i < 100 && (tasks_->Running() > 0); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  io.restart();
  io.poll();
}

void Harness::StartServer() {
  ServerOptions opts;
  opts.cfg = cfg;
  opts.clock = clock;
  opts.events = [this](const std::string& line) { events_.TrySend(line); };
  auto s = Server::Listen(io.get_executor(), root, std::move(opts));
  if (!s) throw std::runtime_error(s.error().text());
  server = std::move(s).value();
  server->Start();
}

// Lines that do not match are taken from the channel and dropped. Waiting for "proxy_closed"
// therefore loses a "proxy_started" queued before it, so tests must ask for events in the order in
// which they come.
Awaitable<json::Value> Harness::NextEvent(std::string event, std::string name) {
  for (;;) {
    auto line = co_await events_.Receive();
    if (!line) co_return json::Value();
    auto v = json::Parse(*line);
    if (v && (*v)["event"] == event && (*v)["name"] == name) co_return *v;
  }
}

Awaitable<int> Harness::ProxyStarted(std::string name) {
  auto next = NextEvent("proxy_started", std::move(name));
  const json::Value v = co_await std::move(next);
  co_return v.is_object() ? v["remote_port"].get<int>() : -1;
}

std::uint16_t Harness::StartEcho() {
  auto l = net::TcpListener::Listen(io.get_executor(), "127.0.0.1", 0);
  if (!l) throw std::runtime_error(l.error().text());
  echo_.emplace(std::move(l).value());
  tasks_->Spawn("echo accept", [this](ContextPtr) -> Awaitable<void> {
    for (;;) {
      auto c = co_await echo_->Accept();
      if (!c) co_return;
      auto conn = std::shared_ptr<net::Conn>(std::move(c).value());
      tasks_->Spawn("echo", [conn](ContextPtr) -> Awaitable<void> {
        char buf[16384];
        for (;;) {
          auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), kUseTuple);
          // Data is written back before the error is looked at, so bytes that arrive together with
          // the end of the stream are echoed too.
          if (n > 0) {
            auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(buf, n), kUseTuple);
            if (wec) break;
          }
          if (ec) break;
        }
        conn->Close();
      });
    }
  });
  return echo_->Port();
}

std::uint16_t Harness::StartHttpService() {
  auto l = net::TcpListener::Listen(io.get_executor(), "127.0.0.1", 0);
  if (!l) throw std::runtime_error(l.error().text());
  http_.emplace(std::move(l).value());
  tasks_->Spawn("http accept", [this](ContextPtr) -> Awaitable<void> {
    for (;;) {
      auto c = co_await http_->Accept();
      if (!c) co_return;
      auto conn = std::shared_ptr<net::Conn>(std::move(c).value());
      tasks_->Spawn("http", [conn](ContextPtr) -> Awaitable<void> {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
          auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), kUseTuple);
          head.append(buf, n);
          if (ec) break;
        }
        std::string host;
        if (auto at = head.find("\r\nHost: "); at != std::string::npos) {
          // "\r\nHost: " is 8 characters long. For "\r\nHost: a.test\r\n" the next line break lies
          // at at + 14, so 14 - 8 gives the 6 characters of "a.test".
          host = head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
        }
        const std::string body = "host=" + host;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
        auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(answer), kUseTuple);
        (void)wec;  // a user that went away needs no answer
        conn->Close();
      });
    }
  });
  return http_->Port();
}

std::shared_ptr<config::v1::ClientCommonConfig> Harness::ClientConfig(const Transport& t, const std::string& token) {
  auto c = std::make_shared<config::v1::ClientCommonConfig>();
  c->ServerAddr = "127.0.0.1";
  c->ServerPort = Port();
  c->Auth.Token = token;
  c->Transport.Protocol = t.protocol;
  c->Transport.TCPMux = t.mux;
  c->Transport.TLS.Enable = t.tls;
  c->Transport.TLS.DisableCustomTLSFirstByte = !t.first_byte;
  c->Transport.TLS.ServerName = "brindlow.test";
  c->Transport.TLS.TrustedCaFile = cert_file_;
  // Makes Run return after a refused login instead of retrying; the refusal tests wait for exactly
  // that.
  c->LoginFailExit = true;
  if (auto err = c->Complete()) throw std::runtime_error(err.text());
  c->Transport.ProxyURL.clear();  // never from the environment of the test run
  return c;
}

std::shared_ptr<client::Service> Harness::StartClient(std::shared_ptr<config::v1::ClientCommonConfig> common,
                                                      client::ProxyList proxies) {
  client::ServiceOptions o;
  auto setter = auth::NewAuthSetter(common->Auth, runtime_);
  if (!setter) throw std::runtime_error(setter.error().text());
  o.AuthSetter = std::move(setter).value();
  o.Common = std::move(common);
  o.ProxyCfgs = std::move(proxies);
  o.Ex = io.get_executor();
  auto svc = client::Service::NewService(std::move(o));
  if (!svc) throw std::runtime_error(svc.error().text());
  svc_ = std::move(svc).value();
  tasks_->Spawn("client", [this, svc = svc_](ContextPtr ctx) -> Awaitable<void> {
    auto run = svc->Run(ctx);
    // The result is stored before the event is set, so whoever wakes on client_done finds it
    // filled in.
    client_result = co_await std::move(run);
    client_done.Set();
  });
  return svc_;
}

Awaitable<void> Harness::Finish() {
  // After a test has timed out its coroutine is already cancelled, and the next co_await would
  // throw and skip the rest of the shutdown.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (svc_) {
    svc_->GracefulClose(std::chrono::milliseconds(0));
    co_await client_done.WaitUncancellable();
  }
  if (server) {
    server->Stop();
    co_await server->Wait();
  }
  // Closing the listeners makes the pending Accept calls fail, which ends the two accept loops
  // before the wait below.
  if (echo_) echo_->Close();
  if (http_) http_->Close();
  tasks_->StopAll();
  co_await tasks_->Wait();
}

Awaitable<Error> Send(net::Conn& c, msg::Message m) {
  auto w = msg::WriteMsg(c, m);
  co_return co_await std::move(w);
}

msg::Login SignedLogin(const std::string& token, std::int64_t now_unix) {
  msg::Login l;
  l.Version = "1.4.1";
  l.Os = "linux";
  l.Arch = "amd64";
  l.Timestamp = now_unix;
  l.PrivilegeKey = auth::GetAuthKey(token, now_unix);
  return l;
}

namespace {

// Sends the login on `out.conn` and reads the answer into `out.resp`.
Awaitable<Result<RawLogin>> Exchange(RawLogin out, msg::Login login) {
  auto send = Send(*out.conn, msg::Message{login});
  const Error err = co_await std::move(send);
  if (err) co_return err;
  auto read = msg::ReadMsgInto(*out.conn, out.resp);
  const Error read_err = co_await std::move(read);
  if (read_err) co_return read_err;
  co_return out;
}

}  // namespace

// A refused login is still a successful result here: the refusal stands in resp.Error, and an
// error is returned just when dialing or the exchange itself fails.
Awaitable<Result<RawLogin>> LoginRaw(std::uint16_t port, msg::Login login) {
  auto dialed = co_await net::DialTcp("127.0.0.1", port);
  if (!dialed) co_return dialed.error();
  RawLogin out;
  out.conn = std::move(dialed).value();
  auto exchange = Exchange(std::move(out), std::move(login));
  co_return co_await std::move(exchange);
}

Awaitable<Result<RawLogin>> LoginRawMux(std::uint16_t port, msg::Login login) {
  auto dialed = co_await net::DialTcp("127.0.0.1", port);
  if (!dialed) co_return dialed.error();
  RawLogin out;
  out.mux = net::yamux::Session::Client(std::move(dialed).value());
  auto stream = co_await out.mux->OpenStream();
  if (!stream) co_return stream.error();
  out.conn = std::move(stream).value();
  auto exchange = Exchange(std::move(out), std::move(login));
  co_return co_await std::move(exchange);
}

}  // namespace brindlow::ryxs::test
