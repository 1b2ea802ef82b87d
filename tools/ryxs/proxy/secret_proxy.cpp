#include "ryxs/proxy/secret_proxy.h"

namespace brindlow::ryxs {

namespace {

// Longest secret key and allow list taken: both stay in memory while the proxy lives.
constexpr std::size_t kMaxSecretKeyLength = 1024;
constexpr std::size_t kMaxAllowUsers = 1024;

class SecretProxy final : public Proxy {
 public:
  Result<std::string> Start() override { return std::string(); }
  void Close() override {}
  Awaitable<void> Wait() override { co_return; }
};

}  // namespace

Result<std::unique_ptr<Proxy>> NewSecretProxy(ProxyEnv, const msg::NewProxy& m) {
  if (m.Sk.size() > kMaxSecretKeyLength) return Error::New("secret key too long");
  if (m.AllowUsers.size() > kMaxAllowUsers) return Error::New("too many allowed users");
  return std::unique_ptr<Proxy>(new SecretProxy());
}

}  // namespace brindlow::ryxs
