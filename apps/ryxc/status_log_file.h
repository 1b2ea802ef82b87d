// The status lines of `ryxc login` appended to a file as well (--log-file), for a run
// nobody watches (the agent unit). The file is rotated by size: past the limit it
// becomes FILE.1 (replacing the one before) and a new FILE is begun, so the two
// together never hold much more than twice the limit.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"

namespace ryxc {

class StatusLogFile {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = 10u << 20;

  StatusLogFile() = default;
  ~StatusLogFile();
  StatusLogFile(const StatusLogFile&) = delete;
  StatusLogFile& operator=(const StatusLogFile&) = delete;

  // Opens (creating with mode 0600, appending) the file; an error names it.
  brindlow::Error Open(std::string path, std::uint64_t max_bytes = kDefaultMaxBytes);
  bool IsOpen() const { return fd_ >= 0; }
  // Appends one line (a line end is added); from any thread. A write that fails is
  // dropped: the run goes on.
  void Line(const std::string& text);

 private:
  void RotateLocked();

  std::mutex mu_;
  std::string path_;
  std::uint64_t max_bytes_ = kDefaultMaxBytes;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

}  // namespace ryxc
