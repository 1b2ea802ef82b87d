/*
 * Keeps a count per key in a fixed window that opens at the first failure and is not extended by
 * later ones. Fail charges a key, BlockedFor reads its state and Forgive takes one charge back;
 * the first two drop the key's expired entry when they meet it. Charges that find no place in the
 * table go to the shared entry.
 */
#include "failure_limiter.h"

namespace brindlow::platform {

std::int64_t FailureLimiter::WaitOf(const Entry& e, Clock::TimePoint now) const {
  if (Expired(e, now) || !Blocked(e)) return 0;
  // Rounded up, so 179.6 s left is reported as 180 and a short rest never becomes 0, which would
  // mean "not blocked".
  const auto left = std::chrono::ceil<std::chrono::seconds>(e.first + opts_.window - now);
  return std::max<std::int64_t>(1, left.count());
}

std::int64_t FailureLimiter::BlockedFor(const std::string& key) {
  const auto now = clock_.Now();
  if (overflow_ && Expired(*overflow_, now)) overflow_.reset();
  auto it = entries_.find(key);
  // Only keys without an entry of their own answer for the shared count.
  if (it == entries_.end()) return overflow_ ? WaitOf(*overflow_, now) : 0;
  if (Expired(it->second, now)) {
    entries_.erase(it);
    return overflow_ ? WaitOf(*overflow_, now) : 0;
  }
  return WaitOf(it->second, now);
}

void FailureLimiter::Fail(const std::string& key) {
  const auto now = clock_.Now();
  auto it = entries_.find(key);
  if (it != entries_.end() && Expired(it->second, now)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (entries_.size() >= opts_.max_entries && !MakeRoom(now)) {
      if (!overflow_ || Expired(*overflow_, now)) overflow_ = Entry{now, 0};
      ++overflow_->failures;
      return;
    }
    it = entries_.emplace(key, Entry{now, 0}).first;
  }
  ++it->second.failures;
}

void FailureLimiter::Forgive(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Charged to the shared count when the table was full.
    if (overflow_ && --overflow_->failures <= 0) overflow_.reset();
    return;
  }
  if (--it->second.failures <= 0) entries_.erase(it);
}

bool FailureLimiter::MakeRoom(Clock::TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = Expired(it->second, now) ? entries_.erase(it) : std::next(it);
  }
  if (entries_.size() < opts_.max_entries) return true;
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (Blocked(it->second)) continue;
    // Among 2 failures since t=10, 1 since t=20 and 1 since t=5, the last is evicted.
    if (victim == entries_.end() || it->second.failures < victim->second.failures ||
        (it->second.failures == victim->second.failures && it->second.first < victim->second.first)) {
      victim = it;
    }
  }
  if (victim == entries_.end()) return false;
  entries_.erase(victim);
  return true;
}

}  // namespace brindlow::platform
