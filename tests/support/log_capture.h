// A process-log sink for tests: keeps every line written, safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace brindlow::test {

class LogCapture : public log::Sink {
 public:
  void Write(log::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Every line, each followed by "\n".
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    return text;
  }
  // How many lines contain `part`.
  std::size_t Count(std::string_view part) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace brindlow::test
