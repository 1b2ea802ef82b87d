/*
 * Keeps one Wrapper per proxy name in proxies_ and starts, replaces and stops them as
 * configurations arrive. A wrapper's requests go out through HandleEvent to the transporter; the
 * server's answers and work connections come in by name through Find. mu_ guards the map and is
 * taken before a wrapper's own lock, so HandleEvent, which wrappers call, takes no lock.
 */
#include "client/proxy/manager.h"

#include "client/config_reconcile.h"

namespace brindlow::proxy {

using client::JoinNames;

bool SameProxyConfig(const config::v1::ProxyConfigurer& a, const config::v1::ProxyConfigurer& b) {
  return client::SameConfigRecord(a, b);
}

Manager::Manager(const ContextPtr& ctx, std::shared_ptr<const config::v1::ClientCommonConfig> client_cfg,
                 MessageSender transporter, Executor ex, Clock& clock, WrapperTiming timing)
    : ctx_(ctx), client_cfg_(std::move(client_cfg)), transporter_(std::move(transporter)), work_conns_(ex, ctx) {
  // The executor was copied into work_conns_ above, so it may be moved only now. Wrappers get
  // plain pointers to the clock and to work_conns_, and the clock must outlive them.
  env_.ex = std::move(ex);
  env_.clock = &clock;
  env_.work_conns = &work_conns_;
  env_.timing = timing;
}

Manager::~Manager() {
  // Wrappers stop first, while HandleEvent can still send their CloseProxy messages and before the
  // task group they spawn into is stopped.
  Close();
  work_conns_.StopAll();
}

void Manager::UpdateAll(const std::vector<std::shared_ptr<const config::v1::ProxyConfigurer>>& cfgs) {
  auto xl = xlog::FromContextSafe(ctx_);
  std::map<std::string, std::shared_ptr<const config::v1::ProxyConfigurer>> wanted;
  for (const auto& c : cfgs) wanted[c->GetBaseConfig().Name] = c;

  std::unique_lock lock(mu_);
  std::vector<std::string> removed;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    auto w = wanted.find(it->first);
    // A changed configuration counts as a removal: the old wrapper is stopped and erased here,
    // then the loop below finds the name free and builds a new one. A proxy "a" with only its port
    // altered thus appears in both log lines, while an equal one keeps running untouched.
    if (w == wanted.end() || !SameProxyConfig(it->second->Cfg(), *w->second)) {
      it->second->Stop();
      removed.push_back(it->first);
      it = proxies_.erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) xl->Infof("已移除隧道：%s", JoinNames(removed));

  std::vector<std::string> added;
  for (const auto& c : cfgs) {
    const auto& name = c->GetBaseConfig().Name;
    if (proxies_.count(name) != 0) continue;
    auto w = std::make_shared<Wrapper>(
        ctx_, c, client_cfg_, [this](const EventPayload& p) { return HandleEvent(p); }, transporter_, env_);
    if (in_work_conn_callback_) w->SetInWorkConnCallback(in_work_conn_callback_);
    proxies_[name] = w;
    w->Start();
    added.push_back(name);
  }
  if (!added.empty()) xl->Infof("已添加隧道：%s", JoinNames(added));
}

Error Manager::StartProxy(const std::string& name, const std::string& remote_addr, const std::string& server_err) {
  auto w = Find(name);
  if (!w) return Error::New("proxy [" + name + "] not found");
  return w->SetRunningStatus(remote_addr, server_err);
}

void Manager::HandleWorkConn(const std::string& name, net::ConnPtr conn, msg::StartWorkConn m) {
  auto w = Find(name);
  if (!w) {
    conn->Close();
    return;
  }
  w->InWorkConn(std::move(conn), std::move(m));
}

// Runs with the wrapper's lock held, and with mu_ too when UpdateAll or Close stops a wrapper, so
// locking mu_ here would deadlock.
Error Manager::HandleEvent(const EventPayload& payload) {
  if (!transporter_) return Error::New("error payload type");
  if (const auto* start = std::get_if<StartProxyPayload>(&payload)) return transporter_(start->NewProxyMsg);
  if (const auto* close = std::get_if<CloseProxyPayload>(&payload)) return transporter_(close->CloseProxyMsg);
  return Error::New("error payload type");
}

std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  std::shared_lock lock(mu_);
  std::vector<WorkingStatus> out;
  out.reserve(proxies_.size());
  for (const auto& [name, w] : proxies_) out.push_back(w->GetStatus());
  return out;
}

std::optional<WorkingStatus> Manager::GetProxyStatus(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return std::nullopt;
  return it->second->GetStatus();
}

// Returns a shared owner, so the caller can go on using the wrapper without mu_ even if UpdateAll
// erases it meanwhile.
std::shared_ptr<Wrapper> Manager::Find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = proxies_.find(name);
  return it == proxies_.end() ? nullptr : it->second;
}

void Manager::Close() {
  std::unique_lock lock(mu_);
  for (auto& [name, w] : proxies_) w->Stop();
  proxies_.clear();
}

void Manager::SetInWorkConnCallback(InWorkConnCallback cb) {
  // Reaches only wrappers that UpdateAll makes afterwards; those already in proxies_ keep the hook
  // they have.
  std::unique_lock lock(mu_);
  in_work_conn_callback_ = std::move(cb);
}

}  // namespace brindlow::proxy
