/*
 * Builds the options for a desktop update and runs it from check to installation. RunDesktopUpdate
 * works in blocking steps: it tests the folder, checks for a newer version, downloads it and hands
 * the package to applyDesktopUpdate, reporting progress before each longer step. Success means the
 * helper has started, so the caller must then quit for the swap to go ahead.
 */
#include "desktop/update/run_update.h"

#include <unistd.h>

#include <filesystem>

#include "desktop/update/install.h"
#include "net/http/client.h"
#include "update/key.h"
#include "update/platform.h"
#include "update/sources.h"

namespace brindlow::desktop::update {

namespace u = brindlow::update;

brindlow::Result<std::vector<unsigned char>> decodeDesktopUpdateKey() {
  return u::DecodeUpdateKey(u::BuiltInUpdateKey());
}

brindlow::Result<u::Options> desktopUpdateOptions(const std::string& current_version,
                                                  const std::string& extra_ca_file) {
  // A key that cannot be decoded stops here, so no options exist without one.
  auto key = decodeDesktopUpdateKey();
  if (!key) return key.error();
  u::Options o;
  const u::ReleaseSources sources = u::DefaultReleaseSources();
  o.Sources = sources;
  o.ManifestURL = u::DesktopManifestURL(sources);
  o.CurrentVersion = current_version;
  const u::ReleasePlatform platform = u::RunningPlatform();
  o.OS = platform.os;
  o.Arch = platform.arch;
  o.PublicKey = std::move(*key);
  o.MaxDownloadSize = u::kDefaultMaxDownloadSize;
  // HTTPClient is set only for an extra CA file; one that cannot be loaded is an error, not
  // ignored.
  if (!extra_ca_file.empty()) {
    auto roots = net::http::LoadPemFile(extra_ca_file);
    if (!roots) return roots.error();
    o.HTTPClient = u::HTTPClient{std::move(*roots), std::nullopt, {}};
  }
  return o;
}

Error RunDesktopUpdate(const ContextPtr& ctx, const Executor& wake, u::Options options, const InstallTarget& target,
                       const std::function<void(const std::string&)>& progress,
                       const std::function<std::string(const std::string&)>& version_label) {
  if (auto err = desktopUpdatePreflight(target.executable)) return err;
  progress("正在检查更新清单…");
  u::Result checked = u::CheckForUpdate(ctx, wake, options);
  if (checked.Err) return checked.Err;
  if (!checked.Updated) return Error::New("当前已是最新版本");
  progress("正在下载并校验新版本 " + version_label(checked.Version) + "（5 镜像 + 官方源站）…");
  // options is this call's own copy, so filling in the path leaves the caller's unchanged; a path
  // already given wins.
  if (options.DownloadPath.empty()) options.DownloadPath = desktopUpdateDestination();
  u::Result fetched = u::CheckAndUpdate(ctx, wake, options);
  if (fetched.Err) return fetched.Err;
  if (!fetched.Updated) return Error::New("当前已是最新版本");  // withdrawn between the two checks
  progress("下载完成，正在安装更新（应用将自动重启）…");
  // The downloaded package is deleted on both outcomes, since applyDesktopUpdate has finished
  // reading it when it returns.
  if (auto err = applyDesktopUpdate(fetched.TempPath, target.executable, target.pid)) {
    ::unlink(fetched.TempPath.c_str());
    return err;
  }
  ::unlink(fetched.TempPath.c_str());  // unpacked beside the program; the package is no longer needed
  return {};
}

}  // namespace brindlow::desktop::update
