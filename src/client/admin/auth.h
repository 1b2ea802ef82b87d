// HTTP Basic authentication of the admin server.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brindlow::admin {

class HTTPAuthMiddleware {
 public:
  HTTPAuthMiddleware(std::string user, std::string passwd,
                     std::chrono::milliseconds auth_fail_delay = std::chrono::milliseconds(200));

  // True when the request may pass: nothing is configured, or the Authorization header
  // carries Basic credentials equal to the configured pair (compared in constant time).
  bool Allows(std::string_view authorization) const;
  std::chrono::milliseconds authFailDelay() const { return auth_fail_delay_; }

 private:
  std::string user_;
  std::string passwd_;
  std::chrono::milliseconds auth_fail_delay_;
};

// The user and password of a "Basic <base64(user:password)>" header; false when the
// header is not of that form.
bool ParseBasicAuth(std::string_view authorization, std::string& user, std::string& password);

// Whether two secrets are equal, taking a time that shows neither their contents nor
// their lengths.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace brindlow::admin
