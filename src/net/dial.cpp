#include "net/dial.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/time.h"
#include "net/kcp/dial_kcp.h"
#include "net/tcp.h"

namespace brindlow::net {

std::vector<const AfterHook*> HookRunOrder(const std::vector<AfterHook>& hooks) {
  std::vector<const AfterHook*> order;
  order.reserve(hooks.size());
  for (const auto& h : hooks) order.push_back(&h);
  std::stable_sort(order.begin(), order.end(), [](const AfterHook* a, const AfterHook* b) { return a->priority < b->priority; });
  return order;
}

namespace {

Awaitable<Result<ConnPtr>> DialTransport(const std::string& address, const DialSettings& s) {
  if (s.protocol == "tcp") {
    auto hp = SplitHostPort(address);
    if (!hp) co_return Error::Wrap("dial tcp " + address, hp.error());
    DialOptions opts;
    opts.timeout = s.timeout;
    opts.keepalive = s.keepalive;
    if (s.local_ip) {
      // An unusable local address is ignored rather than failing the dial.
      ErrorCode ec;
      asio::ip::make_address(*s.local_ip, ec);
      if (!ec) opts.local_address = *s.local_ip;
    }
    co_return co_await DialTcp(hp->first, hp->second, opts);
  }
  if (s.protocol == "kcp") {
    auto hp = SplitHostPort(address);
    if (!hp) co_return Error::Wrap("dial kcp " + address, hp.error());
    co_return co_await kcp::DialKcp(hp->first, hp->second, s.local_ip);
  }
  co_return Error::New(fmt::format("unsupport protocol: {}", s.protocol));
}

// What the dial is doing, for the text of a time-out: "" while connecting, then the
// name of the running after-hook. Shared with the dial's own task, which may still be
// ending when Dial has already returned.
struct DialStage {
  std::string hook;
};

std::string FormatLimit(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Owns its settings: when the deadline or the caller's context ends the dial, Dial
// returns at once and this task ends on its own (its pending I/O is cancelled), so
// nothing of the caller's may be referenced here.
Awaitable<Result<ConnPtr>> DialAndHook(ContextPtr ctx, std::string address, DialSettings s,
                                       std::shared_ptr<DialStage> stage) {
  ctx = Context::WithValue(ctx, kDialMetadata, std::make_shared<DialMetadata>());
  for (const auto& hook : s.before_hooks) ctx = hook(ctx, address);

  std::string target = address;
  if (!s.proxy_address.empty()) {
    if (s.proxy_type != "http" && s.proxy_type != "socks5" && s.proxy_type != "ntlm")
      co_return Error::New(fmt::format("ProxyType must be http or socks5 or ntlm, not [{}]", s.proxy_type));
    target = s.proxy_address;
  }
  auto dialed = co_await DialTransport(target, s);
  if (!dialed) co_return dialed.error();
  ConnPtr conn = std::move(dialed).value();

  for (const AfterHook* hook : HookRunOrder(s.after_hooks)) {
    stage->hook = hook->name;
    auto next = co_await hook->fn(ctx, conn, address);
    if (!next) {
      if (conn) conn->Close();
      co_return next.error();
    }
    ctx = std::move(next).value();
  }
  co_return conn;
}

}  // namespace

Awaitable<Result<ConnPtr>> Dial(ContextPtr ctx, std::string address, const DialSettings& settings) {
  // The time-out bounds the whole set-up, not only the TCP connect: a server or proxy
  // that accepts and then says nothing would otherwise hold the TLS, WebSocket or
  // proxy handshake for good.
  ContextPtr bounded = ctx;
  const auto limit = settings.timeout;
  if (limit.count() > 0) bounded = Context::WithTimeout(ctx, limit, co_await asio::this_coro::executor);
  auto stage = std::make_shared<DialStage>();
  std::string target = settings.proxy_address.empty() ? address : settings.proxy_address;
  auto r = co_await WithContext(bounded, DialAndHook(bounded, address, settings, stage));
  if (r) co_return std::move(r).value();
  if (bounded != ctx && r.error().Is(errkind::kDeadlineExceeded) && !ctx->Done()) {
    // The texts of a connect time-out are the TCP dial's own.
    if (stage->hook.empty()) co_return Error::Wrap("dial tcp " + target, TimeoutError());
    co_return Error::Wrap(
        fmt::format("dial {}: the {} step did not finish within {}", address, stage->hook, FormatLimit(limit)),
        TimeoutError());
  }
  co_return r.error();
}

}  // namespace brindlow::net
