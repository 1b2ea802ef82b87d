/*
 * Resolves a host and service to TCP endpoints, through Asio's resolver when the shared server
 * text is empty and through c-ares otherwise. ResolveTcp copies that text, keeps a Lookup in its
 * own coroutine frame, and calls Init and then, if that succeeded, Run. Run starts the query and
 * loops: it sleeps in Asio until a socket or time-out is due, then lets c-ares process it. The
 * Done callback stores the status and endpoints, which ends the loop.
 */
#include "net/dns.h"

#include <ares.h>
#include <poll.h>

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/strings.h"
#include "net/host_port.h"
#include "net/tcp.h"

namespace brindlow::net {

using asio::ip::tcp;

namespace {

std::mutex g_mu;
std::string g_server;  // guarded by g_mu

// Error codes keep a pointer to their category, so the single instance is static.
const boost::system::error_category& AresCategory() {
  struct Category : boost::system::error_category {
    const char* name() const noexcept override { return "c-ares"; }
    std::string message(int ev) const override { return ares_strerror(ev); }
  };
  static const Category category;
  return category;
}

struct AresLibrary {
  AresLibrary() { ares_library_init(ARES_LIB_INIT_ALL); }
};

// One lookup: its own c-ares channel (c-ares 1.18 channels are not thread-safe, and
// lookups start on any thread), driven by the caller's executor.
class Lookup {
 public:
  // Descriptors are released first because ares_destroy closes the sockets they watch. The members
  // still exist during this body, so Done can write to them.
  ~Lookup() {
    ReleaseDescriptors();
    if (channel_ != nullptr) ares_destroy(channel_);  // runs the callback with ARES_EDESTRUCTION
  }

  ErrorCode Init(const std::string& server) {
    static AresLibrary library;
    ares_options opts{};
    opts.timeout = 2000;  // ms per try
    opts.tries = 2;
    if (int rc = ares_init_options(&channel_, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS) {
      // Null tells the destructor that there is no channel to destroy.
      channel_ = nullptr;
      return {rc, AresCategory()};
    }
    if (int rc = ares_set_servers_ports_csv(channel_, server.c_str()); rc != ARES_SUCCESS) return {rc, AresCategory()};
    return {};
  }

  Awaitable<ErrorCode> Run(const std::string& host, const std::string& service) {
    auto ex = co_await asio::this_coro::executor;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // c-ares holds this pointer until Done runs, so the Lookup must stay at the same address.
    ares_getaddrinfo(channel_, host.c_str(), service.c_str(), &hints, &Lookup::Done, this);
    // Done can run inside ares_getaddrinfo itself, for a numeric host for instance; the loop is
    // then skipped.
    while (!done_) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int mask = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
      timeval tv{};
      timeval* next = ares_timeout(channel_, nullptr, &tv);
      // The two fields are added, so 1 s and 500000 us wait 1.5 s; with no time-out pending the
      // wait is one second.
      auto wait = next ? std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec)
                       : std::chrono::microseconds(std::chrono::seconds(1));
      // Sleep until a socket c-ares cares about is ready or its next time-out.
      auto wake = std::make_shared<asio::steady_timer>(ex, wait);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds.push_back({socks[i], events, 0});
        auto d = std::make_shared<asio::posix::stream_descriptor>(ex, socks[i]);
        auto kind = (events & POLLIN) ? asio::posix::stream_descriptor::wait_read
                                      : asio::posix::stream_descriptor::wait_write;
        // Releasing a descriptor aborts its wait with an error, which must not count as readiness.
        // The captures keep the timer and descriptor alive until the handler has run.
        d->async_wait(kind, [wake, d](ErrorCode ec) {
          if (!ec) wake->cancel();
        });
        descriptors_.push_back(std::move(d));
      }
      co_await wake->async_wait(kUseTuple);  // woken early by a ready socket, or timed out
      // c-ares may close sockets while processing them, so Asio must let go first. The wake-up
      // does not say which socket was ready; the zero-wait poll finds out.
      ReleaseDescriptors();
      ::poll(fds.data(), fds.size(), 0);
      bool any = false;
      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        any = true;
        // Errors and hang-ups count as readable so that c-ares reads the socket and discovers the
        // failure.
        const bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
        const bool writable = p.revents & POLLOUT;
        ares_process_fd(channel_, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
      }
      if (!any) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    }
    co_return status_ == ARES_SUCCESS ? ErrorCode{} : ErrorCode{status_, AresCategory()};
  }

  std::vector<tcp::endpoint>& endpoints() { return endpoints_; }

 private:
  static void Done(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* self = static_cast<Lookup*>(arg);
    self->done_ = true;
    self->status_ = status;
    if (result == nullptr) return;
    for (auto* n = result->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      // The copied socket address includes the port, which c-ares filled in from service.
      ep.resize(n->ai_addrlen);
      std::memcpy(ep.data(), n->ai_addr, n->ai_addrlen);
      self->endpoints_.push_back(ep);
    }
    ares_freeaddrinfo(result);
  }

  // The sockets belong to c-ares: stop watching them without closing them.
  void ReleaseDescriptors() {
    for (auto& d : descriptors_) d->release();
    descriptors_.clear();
  }

  ares_channel channel_ = nullptr;
  bool done_ = false;
  int status_ = ARES_SUCCESS;
  std::vector<tcp::endpoint> endpoints_;
  std::vector<std::shared_ptr<asio::posix::stream_descriptor>> descriptors_;
};

}  // namespace

void SetDefaultDNSAddress(std::string_view address) {
  auto trimmed = TrimSpace(address);
  std::string server;
  if (!trimmed.empty()) {
    server = std::string(trimmed);
    // Text that SplitHostPort rejects is taken as a bare host: a rejected "::1" becomes
    // "[::1]:53".
    if (!SplitHostPort(server)) server = JoinHostPort(server, "53");
  }
  std::lock_guard lock(g_mu);
  g_server = std::move(server);
}

std::string DefaultDNSAddress() {
  std::lock_guard lock(g_mu);
  return g_server;
}

Awaitable<std::tuple<ErrorCode, tcp::resolver::results_type>> ResolveTcp(std::string host, std::string service) {
  // A private copy means the mutex is not held across the awaits below.
  const std::string server = DefaultDNSAddress();
  if (server.empty()) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    co_return co_await resolver.async_resolve(host, service, kUseTuple);
  }
  Lookup lookup;
  ErrorCode ec = lookup.Init(server);
  if (!ec) ec = co_await lookup.Run(host, service);
  auto& eps = lookup.endpoints();
  // Done drops families other than IPv4 and IPv6, so a successful query can leave no endpoints;
  // callers get an error instead of an empty success.
  if (!ec && eps.empty()) ec = ErrorCode{ARES_ENOTFOUND, AresCategory()};
  co_return std::tuple{ec, ec ? tcp::resolver::results_type{}
                              : tcp::resolver::results_type::create(eps.begin(), eps.end(), host, service)};
}

}  // namespace brindlow::net
