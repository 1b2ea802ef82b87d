// A program run on a pseudo-terminal, for what only happens on a terminal (a
// password prompt without echo): the test reads what the terminal shows, types, and
// waits for the exit status. The program is killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindlow::itest {

using namespace std::chrono_literals;

class Terminal {
 public:
  // Starts argv[0] (a path) with `unset` removed from its environment and `set` added.
  Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& unset = {},
           const std::map<std::string, std::string>& set = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads until the screen text contains `text`; false when it did not come in time.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 20s);
  void Type(const std::string& keys);
  // Reads everything until the program ends and gives its wait status.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = 30s);
  // Everything the terminal showed so far.
  const std::string& screen() const { return screen_; }

 private:
  enum class Read { kData, kTimeout, kEnd };
  // One read, waiting at most `limit`.
  Read ReadSome(std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  std::optional<int> status_;
};

}  // namespace brindlow::itest
