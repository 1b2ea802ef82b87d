/*
 * Connects the desktop to the tunnel and update code. Run awaits the tunnel coroutine directly,
 * while Probe and ApplyUpdate first settle their options and then send blocking update work to the
 * pool through NetRuntime::Blocking. Both keep what the pool job points at in their own coroutine
 * frame, so they must await the job before returning.
 */
#include "desktop/shared_runtime.h"

#include <unistd.h>

#include <cstdlib>

#include "base/runtime.h"
#include "desktop/update/install.h"
#include "desktop/update/run_update.h"
#include "desktop/view_state.h"
#include "version/client_version.h"

namespace brindlow::desktop {

sharedRuntime::sharedRuntime(NetRuntime& net, sub::DesktopRunOptions options, sharedUpdateSettings update)
    : net_(net), options_(std::move(options)), update_(std::move(update)) {}

Result<brindlow::update::Options> sharedRuntime::UpdateOptions() const {
  // A supplied function replaces the built-in settings completely, so extra_ca_file has no effect
  // on that path.
  if (update_.options) return update_.options();
  return update::desktopUpdateOptions(std::string(brindlow::ClientVersion()), options_.extra_ca_file);
}

Result<update::InstallTarget> sharedRuntime::UpdateTarget() const {
  if (update_.target) return update_.target();
  auto exe = update::CurrentExecutable();
  if (!exe) return Error::Wrap("定位当前程序失败", exe.error());
  // The process id is our own: the update helper waits for this process to end before it swaps
  // files.
  return update::InstallTarget{*exe, ::getpid()};
}

Awaitable<Error> sharedRuntime::Run(ContextPtr ctx, std::string account, std::string password,
                                    StatusCallback onStatus) {
  co_return co_await sub::RunDesktop(net_, std::move(ctx), options_, std::move(account), std::move(password),
                                     std::move(onStatus));
}

Awaitable<Result<desktopUpdateInfo>> sharedRuntime::Probe(ContextPtr ctx) {
  auto options = UpdateOptions();
  if (!options) co_return options.error();
  const Executor wake = net_.executor();
  // Only plain pointers cross into the pool job (see NetRuntime::Blocking); both
  // live in this frame until the job has finished.
  auto job = [o = &*options, w = &wake](const ContextPtr& c) {
    // CheckForUpdate reports failure inside its result. Moving Err into the error side lets the
    // one test after the co_await catch it.
    brindlow::update::Result r = brindlow::update::CheckForUpdate(c, *w, *o);
    if (r.Err) return Result<brindlow::update::Result>(r.Err);
    return Result<brindlow::update::Result>(std::move(r));
  };
  auto op = net_.Blocking(ctx, job);
  Result<brindlow::update::Result> checked = co_await std::move(op);
  if (!checked) co_return checked.error();
  desktopUpdateInfo info;
  if (checked->Updated) {
    info.Version = desktopVersionLabel(checked->Version);
    info.Message = checked->Mandatory ? "发现新版本 " + info.Version + "，本次为强制更新；请尽快更新"
                                      : "发现新版本 " + info.Version;
  } else {
    info.Message = "已是最新版本（" + desktopVersionLabel(options->CurrentVersion) + "）";
  }
  co_return info;
}

Awaitable<Error> sharedRuntime::ApplyUpdate(ContextPtr ctx, ProgressCallback progress) {
  auto options = UpdateOptions();
  if (!options) co_return options.error();
  auto found = UpdateTarget();
  if (!found) co_return found.error();
  const update::InstallTarget target = *found;
  const Executor wake = net_.executor();
  // The job holds pointers to this frame's locals and to the progress parameter, which live until
  // the co_await below returns. progress is therefore called from the pool job, not from the
  // coroutine's executor.
  auto job = [o = &*options, t = &target, w = &wake, p = &progress](const ContextPtr& c) {
    return update::RunDesktopUpdate(c, *w, *o, *t, *p, [](const std::string& v) { return desktopVersionLabel(v); });
  };
  auto op = net_.Blocking(ctx, job);
  co_return co_await std::move(op);
}

sub::DesktopRunOptions DesktopRunOptionsFromEnvironment() {
  // Building a std::string from a null pointer is undefined, so an unset variable becomes an empty
  // string, the same as one set to nothing.
  auto read = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  sub::DesktopRunOptions o;
  o.endpoint = read("BRINDLOW_DESKTOP_CONFIG_ENDPOINT");
  o.extra_ca_file = read("BRINDLOW_DESKTOP_CA_FILE");
  return o;
}

}  // namespace brindlow::desktop
