// A router under test on a loopback port with real backends behind it. The network
// thread runs the router, the backends and the fake work-connection source; the test
// body plays the user with blocking sockets (or curl), so the two sides never share a
// stack.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "net/tcp.h"
#include "ryxs/vhost/router.h"
#include "support/certs.h"
#include "support/temp_dir.h"

namespace brindlow::ryxs::vhost::test {

enum class Backend {
  kHttp,  // answers each request with a report of what it received (see HttpReport)
  kTls,   // TLS server for "secure.example.com": answers "tls backend=<name>: <line>"
  kEcho,  // sends back whatever it reads
  // kHttp that promises keep-alive but closes after each answer, as a service does
  // whose idle time-out passed
  kHttpClosingAfterAnswer,
};

// One response as the user read it.
struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

// What the fake work-connection source was asked for.
struct OpenRecord {
  std::string proxy_name;
  Endpoint src;
  Endpoint dst;
};

// A user's connection driven step by step from the test thread (blocking; every read
// gives up after 20 s so a broken router fails the test instead of hanging it).
class UserConn {
 public:
  explicit UserConn(std::uint16_t port);
  ~UserConn();
  UserConn(const UserConn&) = delete;
  UserConn& operator=(const UserConn&) = delete;
  void Send(std::string_view bytes);
  void CloseWrite();
  // Reads until `marker` has arrived; returns everything up to and including it
  // (what came after stays for the next read). Fails the test at EOF before it.
  std::string ReadUntil(std::string_view marker);
  // Everything until the router closes.
  std::string ReadToEnd();

 private:
  bool Fill();  // one recv into pending_; false at EOF or error
  int fd_ = -1;
  std::string pending_;
};

class VhostFixture : public testing::Test {
 protected:
  VhostFixture();
  ~VhostFixture() override;
  void TearDown() override;

  // Starts a router of type R on a free loopback port.
  template <class R>
  R& StartRouter(RouterOptions options = {}) {
    auto router = std::make_unique<R>(io_.get_executor(), ctx_, OpenFn(), options);
    R& r = *router;
    router_ = std::move(router);
    Listen();
    return r;
  }
  void Register(RouteConfig config);
  // A backend serving the proxy of this name; the work connections of a proxy without
  // one fail.
  void AddBackend(const std::string& proxy_name, Backend kind);
  std::uint16_t RouterPort() const { return router_->Port(); }
  std::vector<OpenRecord> Opened();
  int OpenedCount(const std::string& proxy_name);

  // Runs a coroutine on the network thread and waits for its result.
  template <class T>
  T OnIo(Awaitable<T> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "operation on the network thread did not finish";
      std::abort();
    }
    return f.get();
  }
  void StopRouter();

  // Blocking user side: connects to the router, writes `request`, half-closes when
  // asked, and reads until the router closes.
  std::string Exchange(const std::string& request, bool half_close = true);
  // Splits what Exchange read into responses (Content-Length bodies).
  static std::vector<Response> SplitResponses(const std::string& bytes);
  // Runs curl with these arguments; returns its standard output.
  static std::string Curl(const std::string& args);

  const brindlow::test::CertPair& TlsPair() const { return tls_pair_; }
  const std::string& TlsCertFile() const { return tls_cert_file_; }

  asio::io_context io_;
  ContextPtr ctx_ = Context::Background();

 private:
  OpenWorkConnFn OpenFn();
  Awaitable<Result<net::ConnPtr>> Open(std::string proxy_name, Endpoint src, Endpoint dst);
  void Listen();
  Awaitable<void> ServeBackend(std::shared_ptr<net::TcpListener> listener, std::string name, Backend kind);

  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<Router> router_;
  TaskGroup backends_;
  std::vector<std::shared_ptr<net::TcpListener>> backend_listeners_;
  std::mutex mu_;
  std::map<std::string, std::uint16_t> backend_ports_;
  std::vector<OpenRecord> opened_;
  brindlow::test::TempDir dir_;
  brindlow::test::CertPair tls_pair_;
  std::string tls_cert_file_;
  std::string tls_key_file_;
  std::thread thread_;
  bool stopped_ = false;
};

// The report of a kHttp backend: "backend=<name>", "conn_request=<n-th on its
// connection>", the request line, every header as "Name: value", "body_size=<n>".
bool ReportHas(const std::string& report, const std::string& line);

}  // namespace brindlow::ryxs::vhost::test
