/*
 * Keeps one process-wide map from plugin type to creator function, filled by Register and read by
 * Create, with a mutex around both.
 */
#include <map>
#include <mutex>
#include <stdexcept>

#include "client/plugin/plugin.h"

namespace brindlow::plugin {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, CreatorFn> creators;
};

Registry& TheRegistry() {
  // Built on first use, so a registration that runs during static initialisation finds it ready.
  static Registry r;
  return r;
}

}  // namespace

void Register(const std::string& type, CreatorFn creator) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  if (r.creators.count(type) != 0) throw std::logic_error("plugin [" + type + "] is already registered");
  r.creators.emplace(type, std::move(creator));
}

Result<std::shared_ptr<Plugin>> Create(const std::string& type, const std::string& proxy_name,
                                       std::shared_ptr<vnet::Controller> vnet_controller,
                                       const config::v1::ClientPluginOptions& options) {
  CreatorFn creator;
  {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.creators.find(type);
    if (it == r.creators.end()) return Error::New("plugin [" + type + "] is not registered");
    // Copied so that the creator runs after the lock is released; one that called back into the
    // registry would otherwise deadlock.
    creator = it->second;
  }
  return creator(PluginContext{proxy_name, std::move(vnet_controller)}, options);
}

}  // namespace brindlow::plugin
