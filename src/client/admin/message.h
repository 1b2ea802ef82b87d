// The admin server's view of one HTTP exchange, free of the HTTP library's types.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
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

// A file too large to hold in memory, open for reading: it is sent in pieces as the
// body of an answer. Closed with the last holder.
struct FileBody {
  FileBody(int fd, std::uint64_t size) : fd(fd), size(size) {}
  ~FileBody() {
    if (fd >= 0) ::close(fd);
  }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  const int fd;
  const std::uint64_t size;
};

struct AdminResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this file instead (and `body` is empty).
  std::shared_ptr<const FileBody> file;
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
