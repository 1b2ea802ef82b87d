// Asks for a password on the terminal without showing what is typed.
#pragma once

#include <optional>
#include <string>

namespace brindlow::cli {

enum class PromptOutcome {
  kRead,         // a line was read
  kNoTerminal,   // standard input is not a terminal: nobody to ask
  kInterrupted,  // a stop signal came while waiting (stop_fd became readable)
  kFailed,       // the terminal could not be set up or read
};

struct PromptResult {
  PromptOutcome outcome = PromptOutcome::kFailed;
  std::string password;  // without the line end; only with kRead
};

// Writes `prompt` to standard error and reads one line from standard input with echo
// off; the terminal's settings are restored on every path. A line longer than
// kMaxPasswordBytes is cut there. While waiting, a readable stop_fd (the stop signals'
// descriptor; -1 for none) ends the wait.
inline constexpr std::size_t kMaxPasswordBytes = 1024;
PromptResult PromptPassword(const std::string& prompt, int stop_fd);

}  // namespace brindlow::cli
