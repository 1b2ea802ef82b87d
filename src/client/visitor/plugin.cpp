/*
 * Maps plugin type names to creator functions: RegisterPlugin fills a process-wide table and
 * CreatePlugin looks a creator up and runs it.
 */
#include "client/visitor/plugin.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace brindlow::visitor {

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, PluginCreator> creators;
};
// Built on first use, so registration from another source file's static initialiser works whatever
// the initialisation order.
Registry& TheRegistry() {
  static Registry r;
  return r;
}
}  // namespace

void RegisterPlugin(const std::string& type, PluginCreator creator) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  if (!r.creators.emplace(type, std::move(creator)).second) {
    throw std::logic_error("plugin [" + type + "] is already registered");
  }
}

Result<std::unique_ptr<Plugin>> CreatePlugin(const std::string& type, PluginContext pctx,
                                             std::shared_ptr<const config::v1::VisitorPluginOptions> options) {
  PluginCreator creator;
  {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.creators.find(type);
    if (it == r.creators.end()) return Error::New("plugin [" + type + "] is not registered");
    // Copied so that the creator runs without the lock; one that used the registry itself would
    // otherwise lock the same mutex twice.
    creator = it->second;
  }
  return creator(std::move(pctx), std::move(options));
}

}  // namespace brindlow::visitor
