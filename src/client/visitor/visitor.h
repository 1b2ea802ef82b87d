// A visitor: the local entrance to another client's secret proxy on the same server.
// It takes user connections (from its listener, its plugin, or another visitor) and
// carries each over a new server connection introduced with NewVisitorConn.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "base/xlog.h"
#include "client/visitor/plugin.h"
#include "config/v1/common.h"
#include "config/v1/visitor.h"
#include "msg/msg.h"
#include "net/conn.h"
#include "net/internal_listener.h"
#include "net/tcp.h"

namespace brindlow::visitor {

// The services of the control session a visitor may use.
class Helper {
 public:
  virtual ~Helper() = default;
  // A new connection to the server, opened like a work connection.
  virtual Awaitable<Result<net::ConnPtr>> ConnectServer() = 0;
  virtual std::string RunID() = 0;
  // Hands a connection to another visitor of the same session.
  virtual Error TransferConn(const std::string& name, net::ConnPtr conn) = 0;
  // The service's virtual-network controller; absent unless configured.
  virtual std::shared_ptr<vnet::Controller> VNetController() { return nullptr; }
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Queues a connection handed over by a plugin or another visitor.
  virtual Error AcceptConn(net::ConnPtr conn) = 0;
  // Stops taking connections and ends the visitor's tasks.
  virtual void Close() = 0;
  // Opens the local side and starts the tasks.
  virtual Error Run() = 0;
  // Until every task of the visitor has ended (after Close).
  virtual Awaitable<void> Wait() = 0;
  virtual bool Idle() = 0;  // no task left
};

// Where a visitor runs.
struct VisitorEnv {
  Executor ex;
  ContextPtr ctx;  // the session's
  std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg;
  Helper* helper = nullptr;
  Clock* clock = &SystemClock();
};

// The part every kind shares: the listener, the internal listener, the plugin, the
// visitor's logger and its tasks.
class BaseVisitor : public Visitor {
 public:
  BaseVisitor(VisitorEnv env, std::shared_ptr<const config::v1::VisitorConfigurer> cfg);
  ~BaseVisitor() override;

  Error AcceptConn(net::ConnPtr conn) override { return internalLn_.PutConn(std::move(conn)); }
  void Close() override;
  Awaitable<void> Wait() override { return tasks_.Wait(); }
  bool Idle() override { return tasks_.Running() == 0; }
  Error CreatePlugin();

 protected:
  const config::v1::VisitorBaseConfig& base() const { return cfg_->GetBaseConfig(); }
  // NewVisitorConn for this visitor, signed now.
  msg::NewVisitorConn NewVisitorConnMsg() const;

  VisitorEnv env_;
  std::shared_ptr<const config::v1::VisitorConfigurer> cfg_;
  std::optional<net::TcpListener> l_;
  net::InternalListener internalLn_{128};
  std::unique_ptr<Plugin> plugin_;
  std::mutex mu_;
  bool closed_ = false;
  xlog::LoggerPtr xl_;
  ContextPtr ctx_;
  TaskGroup tasks_;
};

// MD5 of the secret key followed by the timestamp, as lowercase hex.
std::string SignKey(std::string_view secret_key, std::int64_t timestamp);

// The visitor for the configuration's kind, with its plugin when one is configured.
Result<std::shared_ptr<Visitor>> NewVisitor(VisitorEnv env, std::shared_ptr<const config::v1::VisitorConfigurer> cfg);

}  // namespace brindlow::visitor
