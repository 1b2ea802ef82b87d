// An auth setter for session tests: fills each proof with a fixed, recognisable key.
#pragma once

#include "auth/setter.h"

namespace brindlow::test {

class FakeSetter : public auth::Setter {
 public:
  Awaitable<Error> SetLogin(msg::Login& l) override {
    l.PrivilegeKey = "k";
    co_return Error{};
  }
  Awaitable<Error> SetNewWorkConn(msg::NewWorkConn& c) override {
    c.PrivilegeKey = "wk";
    co_return Error{};
  }
  Awaitable<Error> SetPing(msg::Ping& p) override {
    p.PrivilegeKey = "pk";
    co_return Error{};
  }
};

}  // namespace brindlow::test
