#include "net/dial.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/time.h"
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
  if (s.protocol == "kcp") co_return Error::New("protocol \"kcp\" is not yet available in this client");
  co_return Error::New(fmt::format("unsupport protocol: {}", s.protocol));
}

Awaitable<Result<ConnPtr>> DialAndHook(ContextPtr ctx, std::string address, const DialSettings& s) {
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
  auto r = co_await WithContext(ctx, DialAndHook(ctx, std::move(address), settings));
  if (!r) co_return r.error();
  co_return std::move(r).value();
}

}  // namespace brindlow::net
