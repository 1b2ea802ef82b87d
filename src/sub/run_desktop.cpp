/*
 * Prepares one desktop run and awaits it to its end. It registers the proxy kinds, builds the
 * configuration client, then hands client, credentials and callback over to
 * runRemoteBootstrapContext. Whatever error comes back is reduced to a few fixed texts for the
 * user.
 */
#include "sub/run_desktop.h"

#include "base/log.h"
#include "base/runtime.h"
#include "bootstrap/client.h"
#include "bootstrap/errors.h"
#include "client/startup.h"
#include "sub/bootstrap_runtime.h"

namespace brindlow::sub {

namespace {
constexpr std::chrono::seconds kRequestTimeout{15};
}  // namespace

// The strings, options and callback are taken by value because a coroutine keeps its parameters in
// its frame across suspensions. `runtime` is a reference, so the caller must keep it alive until
// the run ends.
Awaitable<Error> RunDesktop(NetRuntime& runtime, ContextPtr ctx, DesktopRunOptions options, std::string account,
                            std::string password, DesktopStatusCallback onStatus) {
  if (!ctx || !onStatus) co_return Error::New("桌面运行时需要取消上下文和状态回调");
  // The proxy kinds must be registered before any service exists.
  client::StartUp();

  bootstrap::HttpClient http;
  http.timeout = kRequestTimeout;
  http.extra_ca_file = options.extra_ca_file;
  const std::string endpoint = options.endpoint.empty() ? std::string(bootstrap::DefaultEndpoint()) : options.endpoint;
  auto client = bootstrap::NewClient(runtime, endpoint, http, kRequestTimeout, "");
  if (!client.ok()) {
    log::Warnf("configuration client could not be set up: %v", client.error());
    co_return Error::New("无法初始化配置连接");
  }

  BootstrapRuntimeOptions run_options;
  run_options.runtime = &runtime;
  run_options.ops = DefaultRuntimeOps(runtime);
  Error err = co_await runRemoteBootstrapContext(ctx, std::move(client).value(), std::move(account), std::move(password),
                                                 std::move(onStatus), std::move(run_options));
  // Cancellation is the normal way to stop, so it is turned into success before the other errors
  // are sorted.
  if (!err || err.Is(errkind::kCanceled)) co_return Error{};
  if (err.Is(bootstrap::kAuthenticationError)) co_return Error::New("账号或密码错误，或登录已失效，请重新登录");
  co_return Error::New("连接失败，请检查网络后重试");
}

}  // namespace brindlow::sub
