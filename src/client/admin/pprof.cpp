/*
 * Answers the profiling paths by the name that follows their common prefix. HandlePprof picks the
 * branch: index, command line and symbol lookup are built at once, while a CPU profile suspends
 * for the seconds asked and then returns the file the profiler wrote. Whether CPU profiles exist
 * is settled at compile time by BRINDLOW_HAVE_GPERFTOOLS, which the index text and the 501 answer
 * both follow. The profiler is one per process, so a second profile asked for during the first is
 * refused with 500.
 */
#include "client/admin/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/time.h"

#ifdef BRINDLOW_HAVE_GPERFTOOLS
#include <gperftools/profiler.h>
#endif

namespace brindlow::admin {

namespace {

constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 59;  // below the server's 60 s write time-out

AdminResponse Text(int status, std::string body, std::string type = "text/plain; charset=utf-8") {
  AdminResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(type)}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

// Copies the stream until its end instead of asking for a size first, as files under /proc report
// a size of 0. NUL bytes are kept, and a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of the first pair with this key, without percent-decoding. An absent key and an empty
// value both give "". For "/debug/pprof/profile?a=1&seconds=5" the pairs are "a=1" and
// "seconds=5", and the answer is "5".
std::string QueryValue(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    // Without a further '&' find gives npos, which the minimum turns into the end of the query;
    // start then passes the size and the loop ends.
    const auto end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    start = end + 1;
  }
  return "";
}

AdminResponse Index() {
  std::string body =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>Profiles of this process:</p>\n"
      "<a href=\"cmdline\">cmdline</a>: the command line of this program<br>\n"
      "<a href=\"profile\">profile</a>: a CPU profile (add ?seconds=N, at most 59)";
  if (!CPUProfilerAvailable()) body += " &mdash; not available in this build";
  body +=
      "<br>\n"
      "<a href=\"symbol\">symbol</a>: program counters to function names<br>\n"
      "trace: not available (no execution tracer in this program)<br>\n"
      "</body></html>\n";
  return Text(200, std::move(body), "text/html; charset=utf-8");
}

AdminResponse Cmdline() {
  std::string args = ReadFile("/proc/self/cmdline");
  // The kernel ends each argument with a NUL; dropping the last one leaves them as separators
  // only.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return Text(200, std::move(args));
}

// The name of the nearest dynamic symbol at or below pc, or "" when no loaded object or symbol
// covers it. Functions absent from the dynamic symbol table are not found by dladdr.
std::string SymbolName(std::uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter. It fails for names
  // that are not mangled C++, such as C functions, and the raw name is returned then.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? demangled.get() : info.dli_sname;
}

// The addresses come from a POST body or, when that is empty or the method is another, from the
// query. "0x10+zz+0x20" is cut into three words: "zz" is passed over, and the others give a line
// each if they have a name.
AdminResponse Symbol(const AdminRequest& req) {
  std::string list = req.method == "POST" ? req.body : "";
  if (list.empty()) {
    const auto q = req.target.find('?');
    if (q != std::string::npos) list = req.target.substr(q + 1);
  }
  std::string out;
  if (list.empty()) {
    // The lookup works; pprof asks this first.
    out = "num_symbols: 1\n";
    return Text(200, std::move(out));
  }
  std::size_t start = 0;
  while (start < list.size()) {
    const auto end = std::min(list.find('+', start), list.size());
    const std::string word = list.substr(start, end - start);
    start = end + 1;
    char* stop = nullptr;
    // Base 0 takes the base from the prefix, so "0x1f" and "31" are the same address. A word with
    // anything left after the number is skipped.
    const unsigned long long pc = std::strtoull(word.c_str(), &stop, 0);
    if (stop == word.c_str() || *stop != '\0') continue;
    const std::string name = SymbolName(static_cast<std::uintptr_t>(pc));
    if (name.empty()) continue;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%#llx", pc);
    out += std::string(hex) + " " + name + "\n";
  }
  return Text(200, std::move(out));
}

Awaitable<AdminResponse> Profile(AdminRequest req) {
  int seconds = kDefaultSeconds;
  if (const std::string s = QueryValue(req.target, "seconds"); !s.empty()) {
    char* stop = nullptr;
    const long v = std::strtol(s.c_str(), &stop, 10);
    // The text is not empty here, so a stop at its end means that a number was read. "59" passes;
    // "60", "0" and "5s" give 400, and so does a number too large for long, which strtol turns
    // into LONG_MAX.
    if (*stop != '\0' || v <= 0 || v > kMaxSeconds) {
      co_return Text(400, "seconds must be a whole number from 1 to " + std::to_string(kMaxSeconds) + "\n");
    }
    seconds = static_cast<int>(v);
  }
#ifdef BRINDLOW_HAVE_GPERFTOOLS
  // mkstemp replaces the X's in place, so this must be a writable array. The descriptor is closed
  // at once because the profiler opens the file by its name.
  char path[] = "/tmp/brindlow-cpu-profile-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) co_return Text(500, "Could not enable CPU profiling: cannot create a temporary file\n");
  ::close(fd);
  // Zero means failure here, unlike in most C calls.
  if (ProfilerStart(path) == 0) {
    ::unlink(path);
    co_return Text(500, "Could not enable CPU profiling: a profile is already being taken\n");
  }
  // Stopped and removed also when the request is cut short.
  struct Running {
    // Points into the array above. Both live in the coroutine's frame, so the name is still good
    // after the wait.
    const char* path;
    ~Running() {
      ProfilerStop();
      ::unlink(path);
    }
  } running{path};
  auto wait = Sleep(std::chrono::seconds(seconds));
  co_await std::move(wait);
  ProfilerFlush();
  ProfilerStop();
  // Read after the profiler has stopped and written everything out, and before running is
  // destroyed, which removes the file.
  AdminResponse r = Text(200, ReadFile(path), "application/octet-stream");
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  co_return r;
#else
  co_return Text(501, "CPU profiles are not available: this program was built without gperftools\n");
#endif
}

}  // namespace

bool CPUProfilerAvailable() {
#ifdef BRINDLOW_HAVE_GPERFTOOLS
  return true;
#else
  return false;
#endif
}

Awaitable<AdminResponse> HandlePprof(AdminRequest req, std::string name) {
  if (name.empty()) co_return Index();
  if (name == "cmdline") co_return Cmdline();
  if (name == "symbol") co_return Symbol(req);
  if (name == "profile") {
    // The name was taken from the target beforehand, so the request can be moved; Profile takes it
    // by value and keeps it across its wait.
    auto profile = Profile(std::move(req));
    co_return co_await std::move(profile);
  }
  if (name == "trace") co_return Text(501, "execution traces are not available in this program\n");
  co_return Text(404, "Unknown profile\n");
}

}  // namespace brindlow::admin
