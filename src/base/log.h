// The process logger of the tunnel client.
//
// Line: "2006-01-02 15:04:05.000 [I] [dir/file.cpp:42] message\n" in local time.
// Formats are printf-style with Go's verbs understood (%v, %t print the value as
// text); with no arguments the format is printed unchanged; with an empty format
// the arguments are printed plainly.
#pragma once

#include <atomic>
#include <memory>
#include "base/source_location.h"
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <vector>

#include "base/error.h"

template <>
struct fmt::formatter<brindlow::Error> : fmt::formatter<std::string_view> {
  auto format(const brindlow::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

namespace brindlow::log {

enum class Level : int { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

// "trace" … "error"; any other value "Level(%d)".
std::string LevelName(Level l);
// The tag inside a line: "[T]", "[D]", "[I]", "[W]", "[E]".
std::string_view LevelTag(Level l);
// Case-insensitive; empty or unrecognised text gives info.
Level ParseLevel(std::string_view text);

// A format string together with the position of the code that logs.
struct Format {
  std::string_view text;
  SourceLocation loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Format(const S& s, SourceLocation l = SourceLocation::current()) : text(s), loc(l) {}  // NOLINT
};

// Where finished lines go. One Write per complete line, called under the logger's lock.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(Level level, std::string_view line) = 0;
  // Called once when another sink replaces this one: no more writes, renames or deletions.
  virtual void Retire() {}
};

// Plain lines on standard error: for programs whose standard output carries data.
std::shared_ptr<Sink> NewStderrSink();

// Settings of the process logger. They start as level info on plain standard output.
void SetSink(std::shared_ptr<Sink> sink);
void SetLevel(Level level);
Level CurrentLevel();
inline bool Enabled(Level l) {
  extern std::atomic<int> g_level;
  return static_cast<int>(l) >= g_level.load(std::memory_order_relaxed);
}

// Configures the process logger: destination "console" (coloured unless disable_color)
// or a daily rotated file named by dest keeping max_days days of backups.
void InitLogger(const std::string& dest, const std::string& level, int max_days, bool disable_color);

// Whether console lines written to fd may carry colour codes: only on a terminal, and
// not when the user asked for none with a non-empty NO_COLOR (https://no-color.org).
bool ConsoleColourWanted(int fd);
// The rule itself, for a descriptor that is or is not a terminal and NO_COLOR's value.
bool ConsoleColourWanted(bool terminal, const char* no_color);

// "[dir/file:line]" of a source position: the last directory and the file name.
std::string CallerText(const SourceLocation& loc);
// The local time as "2006-01-02 15:04:05.000".
std::string TimeText(std::chrono::system_clock::time_point t);

namespace detail {
void Emit(Level level, const SourceLocation& loc, std::string_view message);

// One printf operand, already reduced to what Go's verbs need.
struct Operand {
  enum Kind { kInt, kUint, kFloat, kBool, kText } kind = kText;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;
};

template <class T>
Operand MakeOperand(const T& v) {
  Operand o;
  o.kind = Operand::kText;
  if constexpr (std::is_same_v<T, bool>) {
    o.kind = Operand::kBool;
    o.b = v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    o.kind = Operand::kInt;
    o.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    o.kind = Operand::kUint;
    o.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    o.kind = Operand::kFloat;
    o.d = v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    o.s = std::string(std::string_view(v));
  } else {
    o.s = fmt::format("{}", v);
  }
  return o;
}

// Go's printf verbs over prepared operands: %v %s %d %t %q %x %X %o %c %f %e %g %%,
// flags, width and precision; missing and extra operands are shown as Go shows them.
std::string Sprintf(std::string_view format, const std::vector<Operand>& args);
std::string OperandText(const Operand& o);

// Go's fmt.Sprint: operands joined, a space between two that are both not strings.
template <class... A>
std::string Plain(const A&... args) {
  std::string out;
  bool prev_string = true;
  bool first = true;
  auto one = [&](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    constexpr bool is_string = std::is_convertible_v<const T&, std::string_view>;
    if (!first && !is_string && !prev_string) out += ' ';
    out += OperandText(MakeOperand(a));
    prev_string = is_string;
    first = false;
  };
  (one(args), ...);
  return out;
}

template <class... A>
std::string Render(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(format);
  } else {
    if (format.empty()) return Plain(args...);
    return Sprintf(format, std::vector<Operand>{MakeOperand(args)...});
  }
}
}  // namespace detail

// Formats and writes one line at level l; nothing is formatted when l is filtered out.
template <class... A>
void Logf(Level l, Format f, const A&... args) {
  if (!Enabled(l)) return;
  detail::Emit(l, f.loc, detail::Render(f.text, args...));
}

template <class... A>
void Tracef(Format f, const A&... args) { Logf(Level::Trace, f, args...); }
template <class... A>
void Debugf(Format f, const A&... args) { Logf(Level::Debug, f, args...); }
template <class... A>
void Infof(Format f, const A&... args) { Logf(Level::Info, f, args...); }
template <class... A>
void Warnf(Format f, const A&... args) { Logf(Level::Warn, f, args...); }
template <class... A>
void Errorf(Format f, const A&... args) { Logf(Level::Error, f, args...); }

// Adapts the process logger to a byte-stream writer at a fixed level; the caller
// position is the one where the writer was made.
class WriteLogger {
 public:
  WriteLogger(Level level, SourceLocation loc) : level_(level), loc_(loc) {}
  // Trims trailing line breaks and logs the text as one message; reports the whole length.
  std::size_t Write(std::string_view text);

 private:
  Level level_;
  SourceLocation loc_;
};
WriteLogger NewWriteLogger(Level level, SourceLocation loc = SourceLocation::current());

}  // namespace brindlow::log
