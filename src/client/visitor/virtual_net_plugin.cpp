/*
 * Keeps an in-memory connection between the virtual-network controller and the visitor, and renews
 * it when it closes. In each round RunLoop makes a pipe, registers one end with the controller as
 * a client route and hands the other to the visitor, wrapped so that its closing sets an event.
 * The loop then cleans up, waits and starts again until the context is cancelled. The plugin and
 * its task share one State, whose mutex guards the link that both may close.
 */
#include "client/visitor/virtual_net_plugin.h"

#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "base/clock_wait.h"
#include "base/event.h"
#include "base/select.h"
#include "base/task.h"
#include "base/xlog.h"
#include "client/vnet/controller.h"
#include "net/close_notify_conn.h"
#include "net/pipe.h"

namespace brindlow::visitor {

namespace {

// What the run task shares with the plugin; the task may end after the plugin is gone.
struct State {
  std::string name;
  ContextPtr ctx;  // cancelled by Close
  std::shared_ptr<vnet::Controller> controller;
  std::function<void(net::ConnPtr)> handle_conn;
  std::vector<vnet::IPNet> routes;
  Executor ex;
  Clock* clock;
  xlog::LoggerPtr xl;

  std::mutex mu;  // controller_conn, close_signal
  vnet::LinkPtr controller_conn;
  std::shared_ptr<Event> close_signal;

  // Takes the link out under the lock and closes it outside, so nothing that Close sets off runs
  // with mu held. A second call finds null and does nothing, so the loop and the plugin's Close
  // may both call it.
  void Cleanup() {
    vnet::LinkPtr conn;
    {
      std::lock_guard lock(mu);
      conn = std::exchange(controller_conn, nullptr);
      close_signal = nullptr;
    }
    if (conn) {
      xl->Debugf("cleaning up controllerConn for visitor [%s]", name);
      conn->Close();
    }
  }
};

std::string DelayText() { return std::to_string(kVirtualNetReconnectDelay.count()) + "s"; }

Awaitable<void> RunLoop(std::shared_ptr<State> st) {
  const auto& xl = st->xl;
  for (;;) {
    // A fresh event per round: a late close of an earlier connection sets only its own event and
    // can't end the current round.
    auto signal = std::make_shared<Event>();
    {
      std::lock_guard lock(st->mu);
      st->close_signal = signal;
    }
    if (st->ctx->Done()) {
      xl->Infof("VirtualNetPlugin run loop for visitor [%s] stopping (context cancelled before pipe creation).",
                st->name);
      st->Cleanup();
      co_return;
    }
    auto [controller_end, visitor_end] = net::Pipe(st->ex);
    vnet::LinkPtr controller_conn(std::move(controller_end));
    {
      std::lock_guard lock(st->mu);
      st->controller_conn = controller_conn;
    }
    auto wrapped = net::NewCloseNotifyConn(std::move(visitor_end), [signal] { signal->Set(); });

    xl->Infof("attempting to register client route for visitor [%s]", st->name);
    // The route and its read loop are set up before the visitor gets its end, so the first message
    // from there already has a reader.
    st->controller->RegisterClientRoute(st->ctx, st->name, st->routes, controller_conn);
    xl->Infof("successfully registered client route for visitor [%s]. Starting connection handler with "
              "CloseNotifyConn.",
              st->name);
    st->handle_conn(std::move(wrapped));

    auto woke = co_await Select(st->ctx->DoneCase(), signal->SetCase());
    if (woke.index() == 0) {
      xl->Infof("VirtualNetPlugin run loop stopping for visitor [%s] (context cancelled while waiting).", st->name);
      st->Cleanup();
      co_return;
    }
    xl->Infof("detected connection closed via CloseNotifyConn for visitor [%s].", st->name);
    st->Cleanup();

    xl->Infof("waiting %v before attempting reconnection for visitor [%s]...", DelayText(), st->name);
    {
      // Racing the alarm against the context lets Close end the loop at once instead of after the
      // full 10 s.
      ClockAlarm alarm(st->ex, *st->clock, st->clock->Now() + kVirtualNetReconnectDelay);
      auto waited = co_await Select(alarm.RingCase(), st->ctx->DoneCase());
      if (waited.index() == 1) {
        xl->Infof("VirtualNetPlugin reconnection delay interrupted for visitor [%s]", st->name);
        // No Cleanup is needed here: it ran before the wait, and no new pipe has been made since.
        co_return;
      }
    }
    xl->Infof("re-establishing virtual connection for visitor [%s]...", st->name);
  }
}

class VirtualNetPlugin final : public Plugin {
 public:
  explicit VirtualNetPlugin(std::shared_ptr<State> st) : st_(std::move(st)) {}
  // Covers a plugin destroyed without Close; the context and the task are both told to end.
  ~VirtualNetPlugin() override {
    st_->ctx->Cancel();
    task_.Stop();
  }

  std::string Name() const override { return "virtual_net"; }

  void Start() override {
    // Without a controller no task is started, so the visitor gets no connection from this plugin.
    if (!st_->controller) return;
    const std::string route = st_->routes.empty() ? "unknown" : st_->routes.front().String();
    st_->xl->Infof("starting VirtualNetPlugin for visitor [%s], attempting to register routes for %s", st_->name,
                   route);
    // Not a child of the visitor's context: the loop notices cancellation itself, so it
    // logs why it ends.
    task_ = Task::Start(st_->ex, Background(), "virtual_net visitor " + st_->name,
                        [st = st_](ContextPtr) -> Awaitable<void> {
                          // The lambda holds its own reference to State, which keeps it alive for
                          // as long as the loop runs.
                          auto loop = RunLoop(st);
                          co_await std::move(loop);
                        });
  }

  // Cancelling comes first so that no new round follows the cleanup: even if the loop wakes
  // through the close event, its 10 s wait ends on the cancelled context.
  Error Close() override {
    st_->xl->Infof("closing VirtualNetPlugin for visitor [%s]", st_->name);
    st_->ctx->Cancel();
    if (st_->controller) {
      st_->controller->UnregisterClientRoute(st_->name);
      st_->xl->Infof("unregistered client route for visitor [%s]", st_->name);
    }
    st_->Cleanup();
    st_->xl->Infof("finished cleaning up connections during close for visitor [%s]", st_->name);
    return {};
  }

 private:
  std::shared_ptr<State> st_;
  Task task_;
};

}  // namespace

Result<std::unique_ptr<Plugin>> NewVirtualNetPlugin(PluginContext pctx,
                                                    std::shared_ptr<const config::v1::VisitorPluginOptions> options) {
  // Null options and options of another type both give a null pointer here, and so end in the same
  // error as an empty address.
  const auto* opts = dynamic_cast<const config::v1::VirtualNetVisitorPluginOptions*>(options.get());
  const std::string ip = opts != nullptr ? opts->DestinationIP : "";
  if (ip.empty()) return Error::New("destinationIP is required");
  ErrorCode ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return Error::New("invalid destination IP address [" + ip + "]");

  auto st = std::make_shared<State>();
  st->name = pctx.Name;
  // A child context, so closing the plugin doesn't cancel the visitor, while the visitor's end
  // still reaches the plugin.
  st->ctx = WithCancel(pctx.Ctx ? pctx.Ctx : Background());
  st->controller = std::move(pctx.VnetController);
  st->handle_conn = std::move(pctx.HandleConn);
  st->routes = {vnet::HostNet(addr)};
  st->ex = pctx.Ex;
  st->clock = pctx.clock;
  st->xl = xlog::FromContextSafe(st->ctx);
  return std::unique_ptr<Plugin>(std::make_unique<VirtualNetPlugin>(std::move(st)));
}

void RegisterBuiltinVisitorPlugins() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPlugin("virtual_net", NewVirtualNetPlugin); });
}

}  // namespace brindlow::visitor
