// The position of the calling code, for log lines. (SourceLocation needs a
// compiler builtin that clang 14 lacks; these two builtins work in GCC and clang.)
#pragma once

namespace brindlow {

struct SourceLocation {
  // As a default argument, the builtins take the position of the call.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

  const char* file_ = "";
  unsigned line_ = 0;
};

}  // namespace brindlow
