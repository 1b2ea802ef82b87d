/*
 * Keeps the running visitors in step with the configured ones. UpdateAll compares the new list
 * with cfgs_, retires what changed or disappeared and starts what is new; a visitor that fails to
 * start stays in cfgs_ without an entry in visitors_, and that gap is what keepVisitorsRunning
 * looks for. Closed visitors with unfinished tasks wait in retired_ until Wait has seen them end.
 * One mutex guards the sets and flags.
 */
#include "client/visitor/manager.h"

#include "client/config_reconcile.h"

namespace brindlow::visitor {

using client::JoinNames;

bool SameVisitorConfig(const config::v1::VisitorConfigurer& a, const config::v1::VisitorConfigurer& b) {
  return client::SameConfigRecord(a, b);
}

Manager::Manager(const ContextPtr& ctx, std::shared_ptr<const config::v1::ClientCommonConfig> client_cfg,
                 Helper& helper, Executor ex, Clock& clock)
    : ctx_(ctx),
      xl_(xlog::FromContextSafe(ctx)),
      client_cfg_(std::move(client_cfg)),
      helper_(helper),
      ex_(ex),
      clock_(clock),
      tasks_(ex, ctx) {}

Manager::~Manager() {
  Close();
  tasks_.StopAll();
}

void Manager::UpdateAll(const VisitorList& cfgs) {
  std::unique_lock lock(mu_);
  // The restart task is started once, by the first non-empty list, and not at all after Close.
  if (!cfgs.empty() && !keep_running_started_ && !closed_) {
    keep_running_started_ = true;
    tasks_.Spawn("visitor restart", [this](ContextPtr c) { return keepVisitorsRunning(std::move(c)); });
  }
  std::map<std::string, std::shared_ptr<const config::v1::VisitorConfigurer>> wanted;
  for (const auto& c : cfgs) wanted[c->GetBaseConfig().Name] = c;

  std::vector<std::string> removed;
  for (auto it = cfgs_.begin(); it != cfgs_.end();) {
    auto w = wanted.find(it->first);
    // A changed configuration is treated as a removal: the old visitor is retired here, and the
    // second loop adds the name again with its new settings. An unchanged visitor keeps running
    // untouched.
    if (w != wanted.end() && SameVisitorConfig(*it->second, *w->second)) {
      ++it;
      continue;
    }
    if (auto v = visitors_.find(it->first); v != visitors_.end()) {
      retireLocked(v->second);
      visitors_.erase(v);
    }
    removed.push_back(it->first);
    it = cfgs_.erase(it);
  }
  if (!removed.empty()) xl_->Infof("visitor removed: %v", JoinNames(removed));

  std::vector<std::string> added;
  for (const auto& c : cfgs) {
    const auto& name = c->GetBaseConfig().Name;
    if (cfgs_.count(name) != 0) continue;
    cfgs_[name] = c;
    added.push_back(name);
    // After Close the configuration is still recorded, but nothing is started.
    if (!closed_) (void)startVisitorLocked(c);
  }
  if (!added.empty()) xl_->Infof("visitor added: %v", JoinNames(added));
}

// Needs mu_ held. visitors_ gains the entry only after Run succeeds, so after either failure the
// name remains a candidate for the next retry.
Error Manager::startVisitorLocked(const std::shared_ptr<const config::v1::VisitorConfigurer>& cfg) {
  const auto& name = cfg->GetBaseConfig().Name;
  auto xl = xl_->Spawn();
  xl->AddPrefix(name, name, 10);
  VisitorEnv env;
  env.ex = ex_;
  env.ctx = ctx_;
  env.clientCfg = client_cfg_;
  env.helper = &helper_;
  env.clock = &clock_;
  auto made = NewVisitor(std::move(env), cfg);
  if (!made.ok()) {
    xl->Warnf("new visitor error: %v", made.error());
    return made.error();
  }
  auto v = std::move(made).value();
  if (Error err = v->Run()) {
    xl->Warnf("start error: %v", err);
    // Run may have spawned tasks before it failed, so the visitor is closed and, unless idle, kept
    // until they end.
    retireLocked(std::move(v));
    return err;
  }
  visitors_[name] = std::move(v);
  xl->Infof("start visitor success");
  return {};
}

void Manager::retireLocked(std::shared_ptr<Visitor> v) {
  v->Close();
  // Drops earlier visitors whose tasks have since ended, so repeated updates do not pile up
  // finished ones.
  retired_.remove_if([](const std::shared_ptr<Visitor>& r) { return r->Idle(); });
  if (!v->Idle()) retired_.push_back(std::move(v));
}

Awaitable<void> Manager::keepVisitorsRunning(ContextPtr ctx) {
  for (;;) {
    auto sleep = clock_.SleepUntil(clock_.Now() + kCheckInterval);
    const bool slept = co_await std::move(sleep);
    if (!slept || ctx->Done()) break;
    // Taken after the sleep and released at the end of each round, so the lock is not held while
    // the coroutine is suspended. Starting a visitor changes visitors_ but not cfgs_, so the
    // iteration below stays valid.
    std::unique_lock lock(mu_);
    if (closed_) break;
    for (const auto& [name, cfg] : cfgs_) {
      if (visitors_.count(name) != 0) continue;
      xl_->Infof("try to start visitor [%s]", name);
      (void)startVisitorLocked(cfg);
    }
  }
  xl_->Tracef("gracefully shutdown visitor manager");
}

Error Manager::TransferConn(const std::string& name, net::ConnPtr conn) {
  std::unique_lock lock(mu_);
  auto it = visitors_.find(name);
  if (it == visitors_.end()) return Error::New("visitor [" + name + "] not found");
  return it->second->AcceptConn(std::move(conn));
}

// Later calls return at once, so each visitor joins retired_ from here only once. The entries also
// stay in visitors_, so Started still lists them.
void Manager::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [name, v] : visitors_) {
    v->Close();
    retired_.push_back(v);
  }
  tasks_.StopAll();
}

Awaitable<void> Manager::Wait() {
  // Keeps later co_awaits in this coroutine from throwing when it has been cancelled, so the
  // waiting can run to its end.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto own = tasks_.Wait();
  co_await std::move(own);
  for (;;) {
    std::shared_ptr<Visitor> next;
    {
      std::unique_lock lock(mu_);
      if (retired_.empty()) break;
      // Takes one visitor out under the lock and awaits it without the lock; the local pointer
      // keeps it alive until its tasks are done.
      next = retired_.front();
      retired_.pop_front();
    }
    auto wait = next->Wait();
    co_await std::move(wait);
  }
}

std::vector<std::string> Manager::Started() const {
  std::unique_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, v] : visitors_) out.push_back(name);
  return out;
}

}  // namespace brindlow::visitor
