// The admin server's view of one HTTP exchange, free of the HTTP library's types.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brindlow::admin {

struct AdminRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query, undecoded
  std::string authorization;
  std::string accept_encoding;
  std::string body;
};

struct AdminResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Run once the answer has been written (or could not be): what must not cut the
  // answer short, as the stop of the service.
  std::function<void()> after_write;

  const std::string* Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// A plain-text error answer as Go's http.Error writes it: the text and a newline.
AdminResponse TextResponse(int status, std::string text);

}  // namespace brindlow::admin
