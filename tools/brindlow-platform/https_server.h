// A small HTTPS server for the configuration service: Beast over TLS on the
// caller's executor (one thread), one task per connection, bounded requests,
// time-outs on every step, and a stop that ends every connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace boost::asio::ssl {
class context;
}

namespace brindlow::platform {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  std::string remote_ip;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::int64_t retry_after = 0;  // seconds, sent as Retry-After when positive
  std::string content_type = "application/json";
};

struct HttpLimits {
  std::size_t header_bytes = 8 * 1024;
  std::size_t body_bytes = 64 * 1024;
  std::chrono::seconds handshake{10};
  std::chrono::seconds request{10};  // a request, once started, must arrive within this
  std::chrono::seconds idle{30};     // between requests on a kept-alive connection
  std::chrono::seconds write{10};
  std::size_t max_connections = 256;
  std::size_t max_connections_per_address = 16;  // an address as SourceKey counts it
  int max_requests_per_connection = 100;         // the last answer says "Connection: close"
};

class HttpsServer {
 public:
  using Handler = std::function<Awaitable<HttpReply>(HttpRequest)>;

  HttpsServer(Executor ex, ContextPtr parent, std::shared_ptr<asio::ssl::context> tls, Handler handler,
              HttpLimits limits = {});
  ~HttpsServer();

  // Binds host:port (0: a free port) and returns the bound port.
  Result<std::uint16_t> Listen(const std::string& host, std::uint16_t port);
  // Starts serving every bound listener. Nothing runs before, so a start that fails
  // half-way leaves nothing behind to stop.
  void Start();
  // Closes the listeners and every connection; Wait returns when all tasks ended.
  void Stop();
  Awaitable<void> Wait();

 private:
  struct Listener;
  struct Counts;
  class Slot;
  Awaitable<void> AcceptLoop(std::shared_ptr<Listener> l, ContextPtr ctx);
  Awaitable<void> Serve(std::shared_ptr<void> socket, std::string remote_ip, ContextPtr ctx);

  Executor ex_;
  ContextPtr ctx_;
  std::shared_ptr<asio::ssl::context> tls_;
  Handler handler_;
  HttpLimits limits_;
  TaskGroup tasks_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::shared_ptr<Counts> counts_;  // open connections; shared with the slots that hold them
};

}  // namespace brindlow::platform
