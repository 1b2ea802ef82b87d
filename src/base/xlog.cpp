/*
 * Keeps a logger's prefixes in insertion order under a mutex and publishes their rendered text as
 * one immutable string, swapped atomically, so that logging reads it without the lock. A logger
 * travels through a context under a single key, and a writer adapter turns written text into trace
 * messages.
 */
#include "base/xlog.h"

#include <algorithm>
#include <atomic>

#include "base/strings.h"

namespace brindlow::xlog {

namespace {
const ContextKey<Logger> kLoggerKey{"xlog"};
}

std::shared_ptr<Logger> Logger::New() { return std::make_shared<Logger>(); }

Logger& Logger::AddPrefix(std::string name, std::string value, int priority) {
  std::lock_guard lock(mu_);
  for (const auto& p : prefixes_) {
    if (p.Name == name) return *this;
  }
  prefixes_.push_back(LogPrefix{std::move(name), std::move(value), priority <= 0 ? 10 : priority});
  RenderLocked();
  return *this;
}

void Logger::RenderLocked() {
  auto sorted = prefixes_;
  // The stable sort keeps equal priorities in insertion order: a, b and c with priorities 10, 1
  // and 10 render as "[b] [a] [c] ".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LogPrefix& a, const LogPrefix& b) { return a.Priority < b.Priority; });
  std::string text;
  for (const auto& p : sorted) {
    text += '[';
    text += p.Value;
    text += "] ";
  }
  std::atomic_store(&rendered_, std::make_shared<const std::string>(std::move(text)));
}

std::shared_ptr<Logger> Logger::Spawn() const {
  auto child = New();
  // Held so that the copied prefixes and text match; nobody else can see the child yet, so its own
  // lock is not needed.
  std::lock_guard lock(mu_);
  child->prefixes_ = prefixes_;
  child->rendered_ = std::atomic_load(&rendered_);
  return child;
}

std::vector<LogPrefix> Logger::Prefixes() const {
  std::lock_guard lock(mu_);
  return prefixes_;
}

std::shared_ptr<const std::string> Logger::PrefixText() const { return std::atomic_load(&rendered_); }

std::string Logger::EscapePercent(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

ContextPtr NewContext(const ContextPtr& ctx, LoggerPtr logger) {
  return Context::WithValue(ctx, kLoggerKey, std::move(logger));
}

LoggerPtr FromContextSafe(const ContextPtr& ctx) {
  if (ctx) {
    if (auto l = ctx->Value(kLoggerKey)) return l;
  }
  return New();
}

std::size_t LogWriter::Write(std::string_view text) {
  fn_(TrimSpace(text));
  return text.size();
}

LogWriter NewTraceWriter(LoggerPtr logger, SourceLocation loc) {
  return LogWriter([logger = std::move(logger), loc](std::string_view msg) {
    // Without arguments Logf takes its literal path, so a '%' in the text is not read as a verb.
    logger->Logf(log::Level::Trace, log::Format(msg, loc));
  });
}

}  // namespace brindlow::xlog
