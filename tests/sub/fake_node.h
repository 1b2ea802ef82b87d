// A node service whose proxy phases and session state the test sets by hand.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sub/node_service.h"

namespace brindlow::sub::test {

// The overrides lock mu_ because a runtime may call them from another thread. The public counters
// have no locked accessor, so a test should read them only when no call can be in progress.
class FakeNode : public NodeService {
 public:
  void SetPhase(const std::string& proxy, const std::string& phase) {
    std::lock_guard lock(mu_);
    phases_[proxy] = phase;
  }
  void SetReconnecting(bool r) {
    std::lock_guard lock(mu_);
    reconnecting_ = r;
  }

  std::optional<proxy::WorkingStatus> getProxyStatus(const std::string& name) override {
    std::lock_guard lock(mu_);
    ++status_reads;
    auto it = phases_.find(name);
    // A name that was never given to SetPhase reads as a proxy the node does not know, which
    // differs from a known proxy with an empty phase.
    if (it == phases_.end()) return std::nullopt;
    proxy::WorkingStatus st;
    st.Name = name;
    st.Type = "tcp";
    st.Phase = it->second;
    return st;
  }
  bool IsReconnecting() override {
    std::lock_guard lock(mu_);
    return reconnecting_;
  }
  Awaitable<Error> Run(ContextPtr ctx) override {
    // Stays running until the context ends and then reports no error, like a service that was
    // stopped on request.
    co_await ctx->Wait();
    co_return Error{};
  }
  Error UpdateRuntimeCapability(const std::string& capability) override {
    std::lock_guard lock(mu_);
    capabilities.push_back(capability);
    return {};
  }
  Error UpdateAllConfigurer(const config::validation::ProxyList& proxies,
                            const config::validation::VisitorList&) override {
    std::lock_guard lock(mu_);
    // Recorded before the refusal is decided, so a refused update leaves its entry too.
    proxy_updates.push_back(proxies.size());
    return fail_updates ? Error::New("update refused") : Error{};
  }
  void GracefulClose(Duration) override {
    std::lock_guard lock(mu_);
    ++closes;
  }

  std::vector<std::string> capabilities;
  std::vector<std::size_t> proxy_updates;
  int closes = 0;
  int status_reads = 0;  // getProxyStatus calls
  bool fail_updates = false;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> phases_;
  bool reconnecting_ = false;
};

}  // namespace brindlow::sub::test
