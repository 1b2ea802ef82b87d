// Counts failed sign-ins per key (an account with an address, an account, an
// address) and blocks a key once it has failed too often within a window.
//
// Memory is bounded: at most `max_entries` keys are remembered, plus one shared
// count. When the table is full, expired keys go first, then the key with the
// fewest failures (the oldest among equals) that is not blocked: a flood of new
// keys can push out only counts no higher than its own, and never a blocked one.
// When every remembered key is blocked, failures of keys that are not remembered
// go to the shared count, which then blocks all of them together until its window
// ends: past the bound the limiter errs on the side of refusing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/time.h"

namespace brindlow::platform {

class FailureLimiter {
 public:
  struct Options {
    int max_failures = 5;
    std::chrono::seconds window{300};
    std::size_t max_entries = 4096;
  };
  FailureLimiter(Options opts, Clock& clock) : opts_(opts), clock_(clock) {}

  // Seconds until `key` may try again; 0 when it is not blocked.
  std::int64_t BlockedFor(const std::string& key);
  void Fail(const std::string& key);
  // Takes back one failure (an attempt charged in advance that turned out good).
  void Forgive(const std::string& key);
  void Reset(const std::string& key) { entries_.erase(key); }
  // Keys remembered one by one (the shared count is not among them).
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::TimePoint first;
    int failures = 0;
  };
  bool Expired(const Entry& e, Clock::TimePoint now) const { return now - e.first >= opts_.window; }
  bool Blocked(const Entry& e) const { return e.failures >= opts_.max_failures; }
  std::int64_t WaitOf(const Entry& e, Clock::TimePoint now) const;
  // Frees a place; false when every remembered key is blocked.
  bool MakeRoom(Clock::TimePoint now);

  Options opts_;
  Clock& clock_;
  std::unordered_map<std::string, Entry> entries_;
  std::optional<Entry> overflow_;  // the keys that found no place
};

}  // namespace brindlow::platform
