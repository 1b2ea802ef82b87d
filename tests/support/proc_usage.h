// What a process holds, read from /proc: resident memory and open descriptors. For
// checks that repeated work leaves nothing behind ("self" is the test process).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace brindlow::test {

// AddressSanitizer keeps freed blocks in a quarantine of up to 256 MiB, so a process
// built with it grows its resident memory by design: bounds on that growth say nothing
// there (LeakSanitizer checks for what is kept instead).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentGrowthIsMeaningful = false;
#else
inline constexpr bool kResidentGrowthIsMeaningful = true;
#endif

// Resident set size in bytes; 0 when the process is gone.
inline std::size_t ResidentBytes(const std::string& pid = "self") {
  std::ifstream statm("/proc/" + pid + "/statm");
  std::size_t size_pages = 0, resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

inline std::size_t OpenDescriptors(const std::string& pid = "self") {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace brindlow::test
