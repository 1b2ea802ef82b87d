// Session loggers: prefixes such as the run ID and the proxy name in front of every
// line of a session, proxy or visitor.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"

namespace brindlow::xlog {

struct LogPrefix {
  std::string Name;
  std::string Value;
  int Priority = 10;  // 0 or less is stored as 10
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  static std::shared_ptr<Logger> New();

  // Adds a prefix unless one with this name exists (the first value stays).
  Logger& AddPrefix(std::string name, std::string value, int priority);
  Logger& AppendPrefix(std::string text) { return AddPrefix(text, text, 10); }
  // A new logger with a copy of the prefixes.
  std::shared_ptr<Logger> Spawn() const;
  std::vector<LogPrefix> Prefixes() const;
  // "[v1] [v2] " — replaced as a whole when prefixes change.
  std::shared_ptr<const std::string> PrefixText() const;

  template <class... A>
  void Logf(log::Level l, log::Format f, const A&... args) const {
    if (!log::Enabled(l)) return;
    auto prefix = PrefixText();
    std::string msg;
    if constexpr (sizeof...(A) == 0) {
      msg = *prefix;
      msg += f.text;
    } else if (f.text.empty()) {
      msg = *prefix + log::detail::Plain(args...);
    } else {
      // A '%' inside a prefix (a proxy named "50%") must not act as a verb.
      msg = log::detail::Render(EscapePercent(*prefix) + std::string(f.text), args...);
    }
    log::detail::Emit(l, f.loc, msg);
  }
  template <class... A>
  void Errorf(log::Format f, const A&... args) const { Logf(log::Level::Error, f, args...); }
  template <class... A>
  void Warnf(log::Format f, const A&... args) const { Logf(log::Level::Warn, f, args...); }
  template <class... A>
  void Infof(log::Format f, const A&... args) const { Logf(log::Level::Info, f, args...); }
  template <class... A>
  void Debugf(log::Format f, const A&... args) const { Logf(log::Level::Debug, f, args...); }
  template <class... A>
  void Tracef(log::Format f, const A&... args) const { Logf(log::Level::Trace, f, args...); }

 private:
  static std::string EscapePercent(const std::string& s);
  void RenderLocked();
  mutable std::mutex mu_;
  std::vector<LogPrefix> prefixes_;
  std::shared_ptr<const std::string> rendered_ = std::make_shared<const std::string>();
};

using LoggerPtr = std::shared_ptr<Logger>;

inline LoggerPtr New() { return Logger::New(); }
// A context carrying the logger.
ContextPtr NewContext(const ContextPtr& ctx, LoggerPtr logger);
// The logger of the context, or a new one without prefixes.
LoggerPtr FromContextSafe(const ContextPtr& ctx);

// Adapts a logging function to a byte-stream writer: the written text, trimmed of
// white space at both ends, becomes one message; the whole length counts as written.
class LogWriter {
 public:
  explicit LogWriter(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  std::size_t Write(std::string_view text);

 private:
  std::function<void(std::string_view)> fn_;
};

// Logs each written text at trace level through the logger.
LogWriter NewTraceWriter(LoggerPtr logger, SourceLocation loc = SourceLocation::current());

}  // namespace brindlow::xlog
