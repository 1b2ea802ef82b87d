// The visitors of one control session: the wanted set from the configuration, the
// started set, and a task that retries visitors that failed to start.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "client/visitor/visitor.h"

namespace brindlow::visitor {

using VisitorList = std::vector<std::shared_ptr<const config::v1::VisitorConfigurer>>;

class Manager {
 public:
  static constexpr Duration kCheckInterval = std::chrono::seconds(10);

  // helper and clock outlive the manager.
  Manager(const ContextPtr& ctx, std::shared_ptr<const config::v1::ClientCommonConfig> client_cfg, Helper& helper,
          Executor ex, Clock& clock = SystemClock());
  ~Manager();

  void UpdateAll(const VisitorList& cfgs);
  Error TransferConn(const std::string& name, net::ConnPtr conn);
  // Closes every started visitor and stops the restart task; the sets are kept.
  void Close();
  // Until every task of every visitor this manager ran has ended (after Close).
  Awaitable<void> Wait();

  // Names of the started visitors (for status and tests).
  std::vector<std::string> Started() const;

 private:
  Awaitable<void> keepVisitorsRunning(ContextPtr ctx);
  Error startVisitorLocked(const std::shared_ptr<const config::v1::VisitorConfigurer>& cfg);
  void retireLocked(std::shared_ptr<Visitor> v);

  ContextPtr ctx_;
  xlog::LoggerPtr xl_;
  std::shared_ptr<const config::v1::ClientCommonConfig> client_cfg_;
  Helper& helper_;
  Executor ex_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const config::v1::VisitorConfigurer>> cfgs_;
  std::map<std::string, std::shared_ptr<Visitor>> visitors_;
  std::list<std::shared_ptr<Visitor>> retired_;  // closed, kept until their tasks ended
  bool keep_running_started_ = false;
  bool closed_ = false;
  TaskGroup tasks_;
};

// True when both configurations are of the same kind with every field equal.
bool SameVisitorConfig(const config::v1::VisitorConfigurer& a, const config::v1::VisitorConfigurer& b);

}  // namespace brindlow::visitor
