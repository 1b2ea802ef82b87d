/*
 * Holds what the visitor kinds share and picks the kind from the configuration's type. NewVisitor
 * builds the visitor and then its plugin, whose connections enter through the internal listener;
 * starting is left to the caller through Run. Closing, signing and the task group work the same
 * for all kinds.
 */
#include "client/visitor/visitor.h"

#include "auth/auth_key.h"
#include "client/visitor/stcp_visitor.h"
#include "client/visitor/sudp_visitor.h"

namespace brindlow::visitor {

namespace {

xlog::LoggerPtr VisitorLogger(const ContextPtr& ctx, const std::string& name) {
  auto xl = xlog::FromContextSafe(ctx)->Spawn();
  xl->AddPrefix(name, name, 10);
  return xl;
}

}  // namespace

std::string SignKey(std::string_view secret_key, std::int64_t timestamp) {
  return auth::GetAuthKey(secret_key, timestamp);
}

// Members are initialised in the order the class declares them, and xl_, ctx_ and tasks_ each use
// earlier ones, so that order must stay.
BaseVisitor::BaseVisitor(VisitorEnv env, std::shared_ptr<const config::v1::VisitorConfigurer> cfg)
    : env_(std::move(env)),
      cfg_(std::move(cfg)),
      xl_(VisitorLogger(env_.ctx, cfg_->GetBaseConfig().Name)),
      ctx_(WithCancel(xlog::NewContext(env_.ctx, xl_))),
      tasks_(env_.ex, ctx_) {}

BaseVisitor::~BaseVisitor() {
  Close();
  tasks_.StopAll();
}

Error BaseVisitor::CreatePlugin() {
  const auto& p = base().Plugin;
  if (p.Type.empty()) return {};
  PluginContext pctx;
  pctx.Name = base().Name;
  pctx.Ctx = ctx_;
  pctx.VnetController = env_.helper->VNetController();
  pctx.Ex = env_.ex;
  pctx.clock = env_.clock;
  pctx.HandleConn = [this](net::ConnPtr c) { (void)internalLn_.PutConn(std::move(c)); };
  auto made = visitor::CreatePlugin(p.Type, std::move(pctx), p.VisitorPluginOptions);
  if (!made.ok()) return made.error();
  plugin_ = std::move(made).value();
  return {};
}

// Runs its body once. The plugin is closed with mu_ held, so it must not call back into this
// method.
void BaseVisitor::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (l_) l_->Close();
  internalLn_.Close();
  if (plugin_) (void)plugin_->Close();
  ctx_->Cancel();
  tasks_.StopAll();
}

msg::NewVisitorConn BaseVisitor::NewVisitorConnMsg() const {
  // One clock reading, cut to whole seconds, serves both signature and Timestamp: 1700000000.9 s
  // gives 1700000000 in both. Two readings could differ and break the match.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(env_.clock->Now().time_since_epoch()).count();
  msg::NewVisitorConn m;
  m.RunID = env_.helper->RunID();
  m.ProxyName = base().ServerName;
  m.SignKey = SignKey(base().SecretKey, now);
  m.Timestamp = now;
  m.UseEncryption = base().Transport.UseEncryption;
  m.UseCompression = base().Transport.UseCompression;
  return m;
}

Result<std::shared_ptr<Visitor>> NewVisitor(VisitorEnv env, std::shared_ptr<const config::v1::VisitorConfigurer> cfg) {
  std::shared_ptr<BaseVisitor> v;
  // cfg is moved only inside the branch taken, because the later tests and the error text still
  // need it.
  if (std::dynamic_pointer_cast<const config::v1::STCPVisitorConfig>(cfg)) {
    v = NewSTCPVisitor(std::move(env), std::move(cfg));
  } else if (std::dynamic_pointer_cast<const config::v1::SUDPVisitorConfig>(cfg)) {
    v = NewSUDPVisitor(std::move(env), std::move(cfg));
  } else {
    return Error::New("visitor type [" + cfg->GetBaseConfig().Type + "] is not supported by this client");
  }
  if (Error err = v->CreatePlugin()) return err;
  return std::shared_ptr<Visitor>(std::move(v));
}

}  // namespace brindlow::visitor
