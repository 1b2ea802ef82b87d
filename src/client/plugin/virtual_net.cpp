/*
 * Turns incoming connections into links read by the virtual-network controller and keeps track of
 * them so that Close can end them all. The set of links is guarded by a mutex and shared with the
 * callbacks of the read loops, which take out their own link.
 */
#include "client/plugin/virtual_net.h"

#include <mutex>
#include <set>

#include "client/vnet/controller.h"

namespace brindlow::plugin {

namespace {

// The links handed to the plugin; shared with their read loops, which may end after
// the plugin is gone.
struct LinkSet {
  std::mutex mu;
  std::set<vnet::LinkPtr> conns;
};

class VirtualNetPlugin final : public Plugin {
 public:
  explicit VirtualNetPlugin(std::shared_ptr<vnet::Controller> controller) : controller_(std::move(controller)) {}
  ~VirtualNetPlugin() override { (void)Close(); }

  // Swaps the set out under the lock and closes the links outside it, since a callback run from a
  // link's Close would need the same mutex. A second call, such as the destructor's, finds an
  // empty set.
  Error Close() override {
    std::set<vnet::LinkPtr> conns;
    {
      std::lock_guard lock(links_->mu);
      conns.swap(links_->conns);
    }
    for (const auto& c : conns) c->Close();
    return {};
  }

  std::string Name() const override { return "virtual_net"; }

  Awaitable<void> Handle(ContextPtr ctx, ConnectionInfo info) override {
    if (!controller_) {
      info.Conn->Close();
      co_return;
    }
    vnet::LinkPtr conn(std::move(info.Conn));
    {
      std::lock_guard lock(links_->mu);
      // Stored before the loop starts; otherwise a loop that ended at once would find nothing to
      // erase and the link would stay in the set.
      links_->conns.insert(conn);
    }
    // Handle doesn't wait for the link to end. The weak pointer lets the callback outlive the
    // plugin, and the raw pointer is only compared, never dereferenced.
    controller_->StartServerConnReadLoop(ctx, conn, [weak = std::weak_ptr<LinkSet>(links_), raw = conn.get()] {
      auto links = weak.lock();
      if (!links) return;
      std::lock_guard lock(links->mu);
      std::erase_if(links->conns, [raw](const vnet::LinkPtr& c) { return c.get() == raw; });
    });
  }

 private:
  std::shared_ptr<vnet::Controller> controller_;
  std::shared_ptr<LinkSet> links_ = std::make_shared<LinkSet>();
};

}  // namespace

Result<std::shared_ptr<Plugin>> NewVirtualNetPlugin(const PluginContext& ctx,
                                                    const config::v1::ClientPluginOptions&) {
  // A null controller is accepted here; Handle then closes each connection it is given.
  return std::shared_ptr<Plugin>(std::make_shared<VirtualNetPlugin>(ctx.VnetController));
}

}  // namespace brindlow::plugin
