#include "failure_limiter.h"

namespace brindlow::platform {

std::int64_t FailureLimiter::BlockedFor(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  const auto now = clock_.Now();
  if (Expired(it->second, now)) {
    entries_.erase(it);
    return 0;
  }
  if (it->second.failures < opts_.max_failures) return 0;
  const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.first + opts_.window - now);
  return std::max<std::int64_t>(1, left.count());
}

void FailureLimiter::Fail(const std::string& key) {
  const auto now = clock_.Now();
  auto it = entries_.find(key);
  if (it != entries_.end() && Expired(it->second, now)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (entries_.size() >= opts_.max_entries) MakeRoom(now);
    it = entries_.emplace(key, Entry{now, 0}).first;
  }
  ++it->second.failures;
}

void FailureLimiter::Forgive(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (--it->second.failures <= 0) entries_.erase(it);
}

void FailureLimiter::MakeRoom(Clock::TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = Expired(it->second, now) ? entries_.erase(it) : std::next(it);
  }
  while (entries_.size() >= opts_.max_entries && !entries_.empty()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.first < oldest->second.first) oldest = it;
    }
    entries_.erase(oldest);
  }
}

}  // namespace brindlow::platform
