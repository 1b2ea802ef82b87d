/*
 * Runs the configuration service and the embedded tunnel nodes as one unit. Start binds every
 * port, builds the service and loads the accounts, and only then lets anything run, so a failed
 * start just destroys what was made. HTTPS requests enter through Route, which passes them to the
 * ConfigService or to the release files. A ticker task watches the accounts file and swaps in new
 * accounts. Password checks and release reads go to the caller's pool, the rest stays on the
 * network executor. Stop begins the shutdown and Wait sees it through.
 */
#include "platform.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/hex.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "config_service.h"
#include "file_util.h"
#include "https_server.h"
#include "net/tls_config.h"
#include "password_hash.h"
#include "release_files.h"
#include "ryxs/capability.h"
#include "ryxs/server.h"

namespace brindlow::platform {

namespace {

constexpr std::string_view kConfigPath = "/api/v1/ryxc/config";

// The host as it goes into a URL: a wildcard listener is reached on loopback.
std::string UrlHost(const std::string& host) {
  if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
  if (host == "::") return "[::1]";
  // A colon marks an IPv6 address, which needs brackets in a URL: "fe80::1" becomes "[fe80::1]".
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

// What identifies one version of the accounts file on disk.
struct FileStamp {
  // The defaults stand for a file that cannot be examined. No existing file has size -1, so its
  // appearing or vanishing counts as a change.
  std::int64_t mtime_ns = -1;
  std::int64_t size = -1;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

std::string Event(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.Tree(v);
  return out;
}

}  // namespace

// Takes HOST:PORT, [IPV6]:PORT or a port alone, which keeps the default host of ListenAddress. The
// split is at the last colon, so "[::1]:8443" gives host "::1" and port 8443.
Result<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress out;
  std::string_view port_text = text;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return Error::New("listen address needs a host before ':' (" + std::string(text) + ")");
    out.host = std::string(host);
    port_text = text.substr(colon + 1);
  }
  int port = -1;
  // Five digits at most keep the sum below within an int: 99999 is the largest value that reaches
  // the range check.
  if (port_text.empty() || port_text.size() > 5) return Error::New("bad listen port in " + std::string(text));
  port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return Error::New("bad listen port in " + std::string(text));
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return Error::New("bad listen port in " + std::string(text));
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

// Everything behind the Platform. It sits on the heap at a fixed address, because the node event
// callbacks, the HTTPS handler and the watch task all keep a pointer or reference to it.
struct Platform::Impl {
  Impl(const Executor& e, const ContextPtr& parent, PlatformOptions o)
      : ex(e), ctx(WithCancel(parent)), opts(std::move(o)), tasks(e, ctx) {}

  Executor ex;
  // A child of the caller's context, so cancelling the parent reaches the tasks too. It is
  // declared before `tasks`, whose initializer reads it.
  ContextPtr ctx;
  PlatformOptions opts;
  TaskGroup tasks;
  std::vector<std::unique_ptr<ryxs::Server>> nodes;
  std::vector<NodeAccess> access;
  std::unique_ptr<ConfigService> service;
  std::unique_ptr<HttpsServer> https;
  std::string endpoint, alt_endpoint;
  std::string origin;  // "https://HOST:PORT" of the first listener
  Executor blocking;   // file reads run here, off the network thread
  FileStamp stamp;
  // The text last read, kept even when it was refused, to tell a real edit from a rewrite of the
  // same content.
  std::string accounts_text;
  bool stopped = false;

  void Emit(const json::Value& v) {
    if (opts.events) opts.events(Event(v));
  }

  // Binds every node's ports; none serves yet.
  Error ListenNodes(const std::string& token) {
    for (int i = 1; i <= opts.nodes; ++i) {
      const std::string name = "node" + std::to_string(i);
      ryxs::ServerOptions so;
      so.cfg.BindAddr = "127.0.0.1";
      // A free port is taken and read back through BindPort below, so several nodes fit on one
      // machine.
      so.cfg.BindPort = 0;
      so.cfg.VhostHTTPPort = 0;
      // Each account's domains: <name>.localhost and the names under it (accounts.h).
      so.cfg.SubDomainHost = std::string(kAccountDomainHost);
      so.cfg.Auth.Token = token;
      so.cfg.Auth.CapabilityKeyFile = opts.paths.capability_key;
      so.cfg.Transport.TLS.CertFile = opts.paths.server_cert;
      so.cfg.Transport.TLS.KeyFile = opts.paths.server_key;
      // Proxy lines of the node become platform events naming the node.
      so.events = [this, name](const std::string& line) {
        auto v = json::Parse(line);
        // A node's own "ready" is dropped because ReadyLine reports all nodes in one event. Lines
        // that are not JSON objects cannot carry a node name and are dropped as well.
        if (!v || !v->is_object() || (*v)["event"] == "ready") return;
        (*v)["node"] = name;
        Emit(*v);
      };
      auto server = ryxs::Server::Listen(ex, ctx, std::move(so));
      // Nodes bound earlier stay in `nodes` and go away with the Impl when Start gives up.
      if (!server) return Error::Wrap(name, server.error());
      NodeAccess a;
      a.name = name;
      a.server_addr = "127.0.0.1";
      a.server_port = (*server)->BindPort();
      for (const auto& [port_name, port] : (*server)->BoundPorts()) {
        if (port_name == "vhost_http_port") a.vhost_http_port = port;
      }
      a.token = token;
      a.ca_file = opts.paths.ca_cert;
      nodes.push_back(std::move(server).value());
      access.push_back(std::move(a));
    }
    return {};
  }

  // The accounts at start: they must load, or the platform does not start.
  Error LoadAccounts() {
    // Stamped before reading: if the file changes in between, the stamp is the older one and the
    // next poll reads the file again. The other order could miss that edit.
    stamp = StampOf(opts.paths.accounts);
    auto text = ReadSmallFile(opts.paths.accounts, kMaxAccountsFileSize);
    if (!text) return text.error();
    accounts_text = std::move(*text);
    auto accounts = ParseAccounts(accounts_text);
    if (!accounts) return Error::Wrap(opts.paths.accounts, accounts.error());
    log::Infof("%d account(s) in %s", static_cast<int>(accounts->list.size()), opts.paths.accounts);
    // The service gets a whole new read-only set, never an edit of the one in use.
    service->SetAccounts(std::make_shared<const Accounts>(std::move(accounts).value()));
    return {};
  }

  // Reads the accounts file when it changed on disk; a text that does not load
  // leaves the accounts in force as they are.
  void ReloadIfChanged() {
    const FileStamp now = StampOf(opts.paths.accounts);
    if (now == stamp) return;
    // Remembered before the file is judged, so a refused file is reported once and not at every
    // poll.
    stamp = now;
    // An edit that left the file open to others is refused as a bad text would be.
    auto text = [this]() -> Result<std::string> {
      if (auto err = CheckStateFile(opts.paths.accounts, true)) return err;
      return ReadSmallFile(opts.paths.accounts, kMaxAccountsFileSize);
    }();
    if (!text) {
      log::Warnf("accounts file not taken, keeping the previous accounts: %v", text.error());
      Emit(json::Value{{"event", "accounts_refused"}, {"error", text.error().text()}});
      return;
    }
    // A touched or rewritten file with the same text causes neither a reload nor an event.
    if (*text == accounts_text) return;
    // Stored before parsing. After a refused edit, putting the earlier good text back therefore
    // differs from this one and is loaded again.
    accounts_text = std::move(*text);
    auto accounts = ParseAccounts(accounts_text);
    if (!accounts) {
      log::Warnf("accounts file %s refused, keeping the previous accounts: %v", opts.paths.accounts,
                 accounts.error());
      Emit(json::Value{{"event", "accounts_refused"}, {"error", accounts.error().text()}});
      return;
    }
    // Counted now, because the accounts are moved away on the next line.
    const auto count = accounts->list.size();
    service->SetAccounts(std::make_shared<const Accounts>(std::move(accounts).value()));
    log::Infof("accounts file reloaded: %d account(s)", static_cast<int>(count));
    Emit(json::Value{{"event", "accounts_reloaded"}, {"accounts", count}});
  }

  Awaitable<void> WatchAccounts(ContextPtr watch_ctx) {
    Ticker ticker(ex, opts.reload_poll);
    while (!watch_ctx->Done()) {
      const bool ticked = co_await ticker.Next();
      // A false tick means the wait ended without a tick, and the task ends with it.
      if (!ticked) co_return;
      ReloadIfChanged();
    }
  }

  // The query string is cut off before matching. Release paths are tried first, and only when a
  // releases folder is set; without one they fall through to the 404. An unknown path gives 404
  // whatever the method, a wrong method on a known one 405.
  Awaitable<HttpReply> Route(HttpRequest req) {
    std::string_view path = req.target;
    if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (!opts.releases_dir.empty() && path.starts_with(kReleasesPath)) {
      co_return co_await ServeRelease(req.method, std::string(path.substr(kReleasesPath.size())));
    }
    if (path != kConfigPath) co_return HttpReply{404, Envelope("RYXC_CONFIG_NOT_FOUND", "no such path")};
    if (req.method != "POST") co_return HttpReply{405, Envelope(kCodeBadRequest, "use POST")};
    auto handled = service->Handle(std::move(req.body), std::move(req.remote_ip));
    ServiceReply r = co_await std::move(handled);
    // The content type is left at its JSON default; only release files set their own.
    co_return HttpReply{r.status, std::move(r.body), r.retry_after};
  }

  // One file of the releases folder; anything else is "not found".
  Awaitable<HttpReply> ServeRelease(std::string method, std::string name) {
    if (method != "GET") co_return HttpReply{405, Envelope(kCodeBadRequest, "use GET")};
    // The file is read on the pool, and use_awaitable brings the result back to this coroutine's
    // executor. Folder and name are owned by the job, so it does not depend on this frame.
    auto read = asio::co_spawn(
        blocking,
        [dir = opts.releases_dir, name = std::move(name)]() -> Awaitable<std::optional<ReleaseFile>> {
          co_return ReadReleaseFile(dir, name);
        },
        asio::use_awaitable);
    std::optional<ReleaseFile> file = co_await std::move(read);
    if (!file) co_return HttpReply{404, Envelope("RYXC_CONFIG_NOT_FOUND", "no such release file")};
    HttpReply reply{200, std::move(file->body)};
    reply.content_type = std::move(file->content_type);
    co_return reply;
  }
};

Platform::Platform(Private, const Executor& ex, const ContextPtr& parent, PlatformOptions opts)
    : impl_(std::make_unique<Impl>(ex, parent, std::move(opts))) {}

// Defined here, where Impl is a complete type, as its unique_ptr needs for deletion.
Platform::~Platform() = default;

Result<std::unique_ptr<Platform>> Platform::Start(const Executor& ex, const ContextPtr& parent, PlatformOptions opts,
                                                  asio::thread_pool& hash_pool) {
  if (opts.nodes < 1 || opts.nodes > 16) return Error::New("--nodes must be 1..16");
  if (opts.capability_ttl.count() < 1) return Error::New("--capability-ttl must be at least 1 second");
  // From here on each error return destroys `p` and with it the ports bound so far. No task has
  // been spawned yet, so there is none to wait for.
  auto p = std::make_unique<Platform>(Private{}, ex, parent, std::move(opts));
  Impl& m = *p->impl_;

  auto key = ryxs::LoadCapabilityKey(m.opts.paths.capability_key);
  if (!key) return key.error();
  auto tls = net::NewServerTLSConfig(m.opts.paths.server_cert, m.opts.paths.server_key, "");
  if (!tls) return Error::Wrap("server certificate", tls.error());

  // The node token only keeps strangers off the nodes' ports; the capability is what
  // ties a login to a signed-in account. A fresh one per start is enough.
  if (auto err = m.ListenNodes(RandomHex(16))) return err;

  ServiceOptions so;
  so.capability_key = *key;
  so.capability_ttl = m.opts.capability_ttl;
  // Copied after ListenNodes filled it, so the service hands out the ports that were really bound.
  so.nodes = m.access;
  so.limits = m.opts.sign_in;
  auto pool = hash_pool.get_executor();
  m.blocking = pool;
  // The strings move into a pool job, so the slow key derivation does not hold up other
  // connections while the caller is suspended.
  so.check_password = [pool](std::string password, std::string stored) -> Awaitable<bool> {
    auto check = asio::co_spawn(
        pool, [password = std::move(password), stored = std::move(stored)]() -> Awaitable<bool> {
          co_return VerifyPassword(password, stored);
        },
        asio::use_awaitable);
    co_return co_await std::move(check);
  };
  // The handler uses `service`, which is made further down. That works because no request is
  // served before https->Start.
  m.https = std::make_unique<HttpsServer>(ex, m.ctx, std::move(tls).value(),
                                          [&m](HttpRequest req) { return m.Route(std::move(req)); }, m.opts.http);
  auto port = m.https->Listen(m.opts.listen.host, m.opts.listen.port);
  if (!port) return port.error();
  // Uses the port returned by Listen, since the requested one may be 0.
  m.origin = "https://" + UrlHost(m.opts.listen.host) + ":" + std::to_string(*port);
  m.endpoint = m.origin + std::string(kConfigPath);
  if (m.opts.alt_listen) {
    auto alt = m.https->Listen(m.opts.alt_listen->host, m.opts.alt_listen->port);
    if (!alt) return alt.error();
    m.alt_endpoint =
        "https://" + UrlHost(m.opts.alt_listen->host) + ":" + std::to_string(*alt) + std::string(kConfigPath);
    so.alt_endpoint = m.alt_endpoint;
  }
  // Made after both listeners, as its options include the second endpoint's real port, and before
  // LoadAccounts, which hands it the accounts.
  m.service = std::make_unique<ConfigService>(std::move(so));
  if (auto err = m.LoadAccounts()) return err;

  // Everything that can fail has been done: only now does anything run.
  for (std::size_t i = 0; i < m.nodes.size(); ++i) {
    m.nodes[i]->Start();
    log::Infof("%s listening on 127.0.0.1:%d (HTTP tunnels on port %d)", m.access[i].name, m.access[i].server_port,
               m.access[i].vhost_http_port);
  }
  m.https->Start();
  m.tasks.Spawn("accounts watch", [&m](ContextPtr c) { return m.WatchAccounts(std::move(c)); });
  log::Infof("configuration service at %s", m.endpoint);
  if (!m.alt_endpoint.empty()) log::Infof("second endpoint at %s", m.alt_endpoint);
  return p;
}

// Describes the running platform in one JSON event for whoever reads stdout. Optional parts such
// as the second endpoint are left out when unset, not sent empty.
std::string Platform::ReadyLine() const {
  const Impl& m = *impl_;
  json::Value v = json::Value::object();
  v["event"] = "ready";
  v["endpoint"] = m.endpoint;
  if (!m.alt_endpoint.empty()) v["alt_endpoint"] = m.alt_endpoint;
  v["ca_file"] = m.opts.paths.ca_cert;
  v["accounts_file"] = m.opts.paths.accounts;
  json::Value nodes = json::Value::array();
  for (const auto& a : m.access) {
    nodes.push_back(json::Value{{"name", a.name}, {"bind_port", a.server_port}, {"vhost_http_port", a.vhost_http_port}});
  }
  v["nodes"] = std::move(nodes);
  if (!m.opts.demo_account.empty()) v["account"] = m.opts.demo_account;
  if (!m.opts.releases_dir.empty()) {
    // The address of the files, and the two settings that point the desktop's update at them.
    v["releases_url"] = m.origin + std::string(kReleasesPath);
    v["release_host"] = m.origin.substr(std::string_view("https://").size());
    v["release_owner"] = std::string(kReleasesOwner);
  }
  return Event(v);
}

// Begins the shutdown without waiting. The HTTPS server goes first, then the nodes, then the
// shared context and the accounts watch.
void Platform::Stop() {
  Impl& m = *impl_;
  // A second call does nothing, so more than one path may ask for the stop.
  if (m.stopped) return;
  m.stopped = true;
  if (m.https) m.https->Stop();
  for (auto& n : m.nodes) n->Stop();
  m.ctx->Cancel();
  m.tasks.StopAll();
}

Awaitable<void> Platform::Wait() {
  // By default a cancelled coroutine throws at its next co_await, which would skip the remaining
  // waits. With this off, every part is waited for even during a cancelled shutdown.
  co_await asio::this_coro::throw_if_cancelled(false);
  Impl& m = *impl_;
  co_await m.tasks.Wait();
  if (m.https) co_await m.https->Wait();
  for (auto& n : m.nodes) co_await n->Wait();
}

}  // namespace brindlow::platform
