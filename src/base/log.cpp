/*
 * Turns a message into one finished line and hands it to the current sink. Emit builds the text
 * first and takes the mutex in State() only for the sink's Write, so lines from different threads
 * do not mix. The level sits outside that mutex in an atomic, which lets callers filter without
 * locking. InitLogger picks a console or rotating file sink, and SetSink swaps it in under the
 * same mutex before retiring the old one.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/log_file.h"
#include "base/strings.h"

namespace brindlow::log {

std::atomic<int> g_level{static_cast<int>(Level::Info)};

namespace {

// Standard output (or another descriptor), optionally coloured by level.
class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(bool color, int fd = STDOUT_FILENO) : color_(color), fd_(fd) {}
  void Write(Level level, std::string_view line) override {
    const char* code = nullptr;
    if (color_) {
      switch (level) {
        case Level::Debug: code = "1;36"; break;
        case Level::Info: code = "1;34"; break;
        case Level::Warn: code = "1;33"; break;
        case Level::Error: code = "1;31"; break;
        default: break;  // trace lines stay plain
      }
    }
    if (code == nullptr) {
      WriteAll(line);
      return;
    }
    std::string out;
    // The colour codes add 2 + 4 + 1 + 4 = 11 bytes, so 16 spare bytes avoid a second allocation.
    out.reserve(line.size() + 16);
    out += "\x1b[";
    out += code;
    out += 'm';
    out += line;
    out += "\x1b[0m";
    WriteAll(out);
  }

 private:
  void WriteAll(std::string_view s) const {
    // write may take only part of the text; the loop goes on with the remainder.
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n <= 0) return;  // nowhere to report a failing console
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool color_;
  int fd_;
};

struct LoggerState {
  std::mutex mu;
  std::shared_ptr<Sink> sink = std::make_shared<ConsoleSink>(false);
};

LoggerState& State() {
  static LoggerState* st = new LoggerState;  // lives for the whole process, also during static teardown
  return *st;
}

}  // namespace

std::string LevelName(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "Level(" + std::to_string(static_cast<int>(l)) + ")";
}

std::string_view LevelTag(Level l) {
  switch (l) {
    case Level::Trace: return "[T]";
    case Level::Debug: return "[D]";
    case Level::Info: return "[I]";
    case Level::Warn: return "[W]";
    case Level::Error: return "[E]";
  }
  return "[?]";
}

Level ParseLevel(std::string_view text) {
  // Matching against LevelName keeps both functions on the same words. The bounds must follow the
  // enum if a level is added.
  for (int i = 1; i <= 5; ++i) {
    auto l = static_cast<Level>(i);
    if (EqualFold(text, LevelName(l))) return l;
  }
  return Level::Info;
}

bool ConsoleColourWanted(bool terminal, const char* no_color) {
  return terminal && (no_color == nullptr || *no_color == '\0');
}

bool ConsoleColourWanted(int fd) { return ConsoleColourWanted(::isatty(fd) == 1, std::getenv("NO_COLOR")); }

std::shared_ptr<Sink> NewStderrSink() { return std::make_shared<ConsoleSink>(false, STDERR_FILENO); }

void SetSink(std::shared_ptr<Sink> sink) {
  std::shared_ptr<Sink> old;
  {
    // Emit holds this mutex while it writes, so after the swap no Emit still uses the old sink.
    // Retire runs after the unlock, so closing a file or stopping its task does not hold up
    // logging. The new sink must not be null, as Emit calls it unchecked.
    std::lock_guard lock(State().mu);
    old = std::exchange(State().sink, std::move(sink));
  }
  if (old) old->Retire();
}

// Relaxed order is enough because the level guards no other data.
void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

void InitLogger(const std::string& dest, const std::string& level, int max_days, bool disable_color) {
  std::shared_ptr<Sink> sink;
  if (dest == "console") {
    sink = std::make_shared<ConsoleSink>(!disable_color);
  } else {
    auto file = std::make_shared<RotatingFile>(dest, max_days, SystemClock());
    // Needs the shared_ptr made above: the rotation task reaches the file through weak_from_this.
    file->StartRotation(LogTimerExecutor());
    sink = file;
  }
  SetLevel(ParseLevel(level));
  SetSink(std::move(sink));
}

std::string CallerText(const SourceLocation& loc) {
  std::string_view path = loc.file_name();
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto prev = path.rfind('/', slash - 1);
    if (prev != std::string_view::npos) path.remove_prefix(prev + 1);
  }
  return "[" + std::string(path) + ":" + std::to_string(loc.line()) + "]";
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::system_clock::to_time_t(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return buf;
}

namespace detail {

void Emit(Level level, const SourceLocation& loc, std::string_view message) {
  std::string line = TimeText(std::chrono::system_clock::now());
  line += ' ';
  line += LevelTag(level);
  line += ' ';
  line += CallerText(loc);
  line += ' ';
  line += message;
  line += '\n';
  auto& st = State();
  // The time was taken before this lock, so neighbouring lines may be slightly out of time order.
  // The mutex is not recursive: a sink that logs from its own Write would deadlock.
  std::lock_guard lock(st.mu);
  st.sink->Write(level, line);
}

}  // namespace detail

std::size_t WriteLogger::Write(std::string_view text) {
  // "abc\r\n" logs "abc" but returns 5, so a stream writer does not take the trimmed bytes for a
  // short write.
  std::string_view msg = text;
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
  if (Enabled(level_)) detail::Emit(level_, loc_, msg);
  return text.size();
}

WriteLogger NewWriteLogger(Level level, SourceLocation loc) { return WriteLogger(level, loc); }

}  // namespace brindlow::log
