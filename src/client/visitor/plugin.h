// Visitor plugins: handlers that feed a visitor connections instead of a local listener.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/v1/visitor_plugin.h"
#include "net/conn.h"

namespace brindlow::vnet {
class Controller;
}

namespace brindlow::visitor {

struct PluginContext {
  std::string Name;  // the visitor's
  ContextPtr Ctx;    // the visitor's
  std::shared_ptr<vnet::Controller> VnetController;  // may be absent
  Executor Ex;                   // where the visitor runs
  Clock* clock = &SystemClock();  // the visitor's
  std::function<void(net::ConnPtr)> HandleConn;  // into the visitor's internal listener
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Error Close() = 0;
  virtual std::string Name() const = 0;
  virtual void Start() = 0;
};

using PluginCreator = std::function<Result<std::unique_ptr<Plugin>>(
    PluginContext pctx, std::shared_ptr<const config::v1::VisitorPluginOptions> options)>;

// Registering a type twice is a programming error (it throws).
void RegisterPlugin(const std::string& type, PluginCreator creator);
Result<std::unique_ptr<Plugin>> CreatePlugin(const std::string& type, PluginContext pctx,
                                             std::shared_ptr<const config::v1::VisitorPluginOptions> options);

}  // namespace brindlow::visitor
