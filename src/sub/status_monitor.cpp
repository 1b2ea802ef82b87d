/*
 * Polls the services on a fixed period, gives each configured proxy name one label, and reports
 * only when the overall state or a label has changed. Each round works on its own shared pointers,
 * so lists replaced meanwhile stay alive until it finishes. Two things carry over between rounds:
 * the last labels, which yield the transition lines, and the last signature, which holds back
 * repeated reports.
 */
#include "sub/status_monitor.h"

#include <map>
#include <string>
#include <vector>

#include "sub/connection_status.h"

namespace brindlow::sub {

namespace {

// One row per distinct proxy name, in order of first appearance.
struct ListedTunnel {
  std::string name;
  std::string node;
  bool reconnecting = false;
};

// One line for a label change; "" for a change the user need not hear about.
std::string TransitionLine(std::string_view before, std::string_view now, const std::string& node,
                           const std::string& name) {
  const std::string who = "[节点 " + node + "] [隧道 " + name + "] ";
  if (before == kTunnelOnline && now == kTunnelOffline) return who + "已离线";
  if ((before == kTunnelOnline || before == kTunnelOffline) && now == kTunnelConnecting) return who + "服务重连中";
  if ((before == kTunnelOffline || before == kTunnelConnecting) && now == kTunnelOnline) return who + "已上线";
  return "";
}

}  // namespace

// The list pointers are references to the caller's variables, read again each round to pick up
// replacements. They, the mutex, the emitter and the clock must outlive this coroutine.
Awaitable<void> runDesktopProxyStatusMonitor(ContextPtr ctx, std::mutex& mu,
                                             const std::shared_ptr<const ServiceList>& services_ref,
                                             const std::shared_ptr<const ConfigList>& configs_ref,
                                             const DesktopEmitter& emit, Clock& clock) {
  std::map<std::string, std::string> last_labels;
  std::string last_signature;
  auto next_tick = clock.Now();
  for (;;) {
    // A ticker: after a pause (a suspended machine, a clock step) the missed ticks are
    // dropped, not fired back to back.
    next_tick += kDesktopStatusPeriod;
    // With a 3-second period, a tick due at 12 that ends at 20 makes the next one 15, already
    // past, so it moves to 23.
    if (const auto now = clock.Now(); next_tick <= now) next_tick = now + kDesktopStatusPeriod;
    auto slept = co_await WithContext(ctx, clock.SleepUntil(next_tick));
    if (!slept.ok() || !slept.value() || ctx->Done()) co_return;

    std::shared_ptr<const ServiceList> services;
    std::shared_ptr<const ConfigList> configs;
    {
      // The block ends before any further await: a std::mutex must be unlocked by the thread that
      // locked it, and a coroutine may resume on another.
      std::lock_guard lock(mu);
      services = services_ref;
      configs = configs_ref;
    }
    // Skipping a round keeps the last labels, so the next full round is compared with the state
    // before the gap.
    if (!services || services->empty() || !configs) continue;

    // Tunnels are keyed by name: a later node's proxy of the same name stands for both.
    std::vector<ListedTunnel> listed;
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < configs->size(); ++i) {
      const std::string node = desktopNodeName(*configs, i);
      const bool reconnecting = desktopNodeReconnecting(*services, i);
      for (const auto& p : (*configs)[i].proxyCfgs) {
        const std::string& name = p->GetBaseConfig().Name;
        // emplace leaves an existing entry alone and returns its position. For "web" on nodes 1
        // and 2 the row keeps its place but takes node 2's name and reconnecting flag.
        auto [it, added] = position.emplace(name, listed.size());
        if (added) {
          listed.push_back({name, node, reconnecting});
        } else {
          listed[it->second].node = node;
          listed[it->second].reconnecting = reconnecting;
        }
      }
    }
    if (listed.empty()) continue;
    // This total includes visitors and repeated names, so it can exceed the row count used in the
    // message.
    const int tunnels = desktopTunnelCount(*configs);

    std::map<std::string, std::string> labels;
    std::string transitions;
    int online = 0;
    for (const auto& t : listed) {
      const std::string label(desktopTunnelLabel(desktopProxyPhase(*services, t.name), t.reconnecting));
      if (label == kTunnelOnline) ++online;
      // A name seen for the first time has no earlier label and gives no transition line, though
      // the changed signature still causes a report.
      if (auto before = last_labels.find(t.name); before != last_labels.end() && before->second != label) {
        std::string line = TransitionLine(before->second, label, t.node, t.name);
        if (!line.empty()) {
          if (!transitions.empty()) transitions += '\n';
          transitions += line;
        }
      }
      labels[t.name] = label;
    }

    std::string state = "online";
    std::string message;
    const int count = static_cast<int>(listed.size());
    if (online == 0) {
      state = "configured";
      message = "服务正在连接或重连，暂无隧道在线";
    } else if (online == count) {
      message = "全部隧道在线（" + std::to_string(online) + " 条）";
    } else {
      message = std::to_string(online) + "/" + std::to_string(count) + " 条隧道在线，其余正在连接或重连";
    }

    // One of two tunnels up gives "online|1|a=在线|b=离线". The map sorts by name, so reordering the
    // configuration alone does not trigger a report.
    std::string signature = state + "|" + std::to_string(online);
    for (const auto& [name, label] : labels) signature += "|" + name + "=" + label;
    if (signature != last_signature) {
      const auto snapshot = desktopConnectionStatuses(*services, *configs);
      // When there are no transitions the emitter logs the message instead.
      emit.Emit(state, message, transitions, static_cast<int>(services->size()), tunnels, &snapshot);
      last_signature = std::move(signature);
    }
    // Replaced as a whole, so a removed tunnel is forgotten and counts as new if it returns.
    last_labels = std::move(labels);
  }
}

}  // namespace brindlow::sub
