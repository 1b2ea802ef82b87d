// The base of every end-to-end test: a temporary directory for configuration files
// and certificates, no proxy settings inherited from the environment, and the output
// of every process the test started printed when the test fails.
#pragma once

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/local_service.h"
#include "support/process.h"
#include "support/ryx.h"
#include "support/socket.h"
#include "support/temp_dir.h"

namespace brindlow::itest {

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // ryxc would route its server connection through them.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (auto& tail : watched_) std::cerr << tail() << "\n";
  }

  Server& StartServer(ServerOptions o, const std::string& name = "ryxs") {
    servers_.push_back(std::make_unique<Server>(dir_, std::move(o), name));
    watched_.push_back([s = servers_.back().get()] { return s->process().Tail(); });
    return *servers_.back();
  }
  Client& StartClient(const std::vector<ClientOptions>& nodes, const std::string& name = "ryxc",
                      const std::vector<std::string>& launcher = {}) {
    clients_.push_back(std::make_unique<Client>(dir_, nodes, name, launcher));
    watched_.push_back([c = clients_.back().get()] { return c->process().Tail(); });
    return *clients_.back();
  }
  // A process started by the test itself (haproxy); shown on failure too.
  void Watch(Process& p) { watched_.push_back([&p] { return p.Tail(); }); }

  test::TempDir dir_;
  std::vector<std::function<std::string()>> watched_;
  // Clients go first (declared last): a server outliving its clients keeps their
  // shutdown quiet.
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace brindlow::itest
