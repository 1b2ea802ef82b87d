// Counts failed sign-ins per key (an account, an address) and blocks a key once it
// has failed too often within a window. Memory is bounded: at most `max_entries`
// keys are remembered; when full, expired entries go first, then the oldest.
#pragma once

#include <chrono>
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
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::TimePoint first;
    int failures = 0;
  };
  bool Expired(const Entry& e, Clock::TimePoint now) const { return now - e.first >= opts_.window; }
  void MakeRoom(Clock::TimePoint now);

  Options opts_;
  Clock& clock_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace brindlow::platform
