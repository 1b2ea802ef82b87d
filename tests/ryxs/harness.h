// An in-process ryxs server on a loopback port, with what the tests around it
// need: its event lines, an echo service, the real tunnel client, and a raw
// protocol client for the exchanges the real client never makes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/channel.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/task.h"
#include "client/service.h"
#include "msg/msg.h"
#include "net/conn.h"
#include "net/yamux/session.h"
#include "ryxs/server.h"
#include "support/temp_dir.h"

namespace brindlow::ryxs::test {

// How the client reaches the server (transport.* of the client).
struct Transport {
  std::string name;
  std::string protocol;  // "tcp", "websocket", "wss"
  bool tls = false;
  bool first_byte = false;  // the 0x17 marker in front of TLS
  bool mux = false;
};

class Harness {
 public:
  static constexpr const char* kToken = "s3cret";

  Harness();
  ~Harness();

  asio::io_context io;
  ContextPtr root = WithCancel(Background());
  ServerConfig cfg;  // change before StartServer
  Clock* clock = &SystemClock();
  std::unique_ptr<Server> server;

  void StartServer();
  std::uint16_t Port() const { return server->BindPort(); }

  // The next event line of this kind for the proxy `name` (-1 when none comes).
  Awaitable<json::Value> NextEvent(std::string event, std::string name);
  // The next proxy_started line for `name`: its remote port.
  Awaitable<int> ProxyStarted(std::string name);

  // A local service that echoes what it reads, on a free loopback port.
  std::uint16_t StartEcho();
  // A local HTTP service answering every request with "host=<its Host header>".
  std::uint16_t StartHttpService();

  // The client's settings for t, aimed at this server and trusting its certificate.
  std::shared_ptr<config::v1::ClientCommonConfig> ClientConfig(const Transport& t, const std::string& token = kToken);
  // Runs the real tunnel client; `done` is set when its Run returns.
  std::shared_ptr<client::Service> StartClient(std::shared_ptr<config::v1::ClientCommonConfig> common,
                                               client::ProxyList proxies);
  std::optional<Error> client_result;
  Event client_done;

  // Stops the client, the server and every helper task, and waits for them.
  Awaitable<void> Finish();

 private:
  brindlow::test::TempDir dir_;
  std::string cert_file_, key_file_;
  NetRuntime runtime_{1};  // only for the client's auth setter (token method: unused)
  Channel<std::string> events_{1024};
  std::optional<TaskGroup> tasks_;
  std::shared_ptr<client::Service> svc_;
  std::optional<net::TcpListener> echo_;
  std::optional<net::TcpListener> http_;
};

// Sends one message (the record lives until the write ends).
Awaitable<Error> Send(net::Conn& c, msg::Message m);

// A hand-driven client: logs in with the given fields (version, os, arch, key over
// now are filled in unless set) and gives the raw connection and the answer.
struct RawLogin {
  // The yamux session the login rode, when it rode one of its own (LoginRawMux): it
  // outlives the stream, and more streams of it are opened with mux->OpenStream.
  std::shared_ptr<net::yamux::Session> mux;
  net::ConnPtr conn;  // plain, as after the login exchange
  msg::LoginResp resp;
};
Awaitable<Result<RawLogin>> LoginRaw(std::uint16_t port, msg::Login login);
// The same as the first stream of a new yamux session, as a client with
// transport.tcpMux logs in to a server with it.
Awaitable<Result<RawLogin>> LoginRawMux(std::uint16_t port, msg::Login login);
// The login's key and timestamp for `token` at the current time.
msg::Login SignedLogin(const std::string& token, std::int64_t now_unix);

}  // namespace brindlow::ryxs::test
