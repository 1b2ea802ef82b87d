// The libcurl functions the programs call, each forwarding to libcurl opened with
// dlopen on first use. Until a request is made nothing of libcurl is mapped: it
// pulls in some thirty libraries (GnuTLS, Kerberos, LDAP, SSH, ...) whose pages
// would otherwise be resident in every tunnel client that only carries traffic.
//
// A program that calls a libcurl function not listed here fails to link; add the
// function below in the same way.
//
// When libcurl cannot be opened, the functions that create something return null or
// CURLE_FAILED_INIT (which callers already handle as "no request possible"); the
// others can only be reached with a handle and so are never called.

// Plain declarations: the type-checking macros would rename our definitions.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "base/log.h"

namespace {

struct Curl {
  void* lib = nullptr;
#define BRINDLOW_CURL_FN(name) decltype(&::name) name = nullptr;
#define BRINDLOW_CURL_FUNCTIONS(X)                                                                           \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)       \
  X(curl_easy_perform) X(curl_easy_reset) X(curl_easy_strerror) X(curl_multi_init) X(curl_multi_cleanup)     \
  X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll)              \
  X(curl_multi_info_read) X(curl_multi_wakeup) X(curl_slist_append) X(curl_slist_free_all)
  BRINDLOW_CURL_FUNCTIONS(BRINDLOW_CURL_FN)
#undef BRINDLOW_CURL_FN
};

// Opened once, on first use, and kept for the life of the process.
const Curl& Lib() {
  static const Curl curl = [] {
    Curl c;
    c.lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (c.lib == nullptr) {
      const char* why = dlerror();
      brindlow::log::Errorf("HTTP requests are not possible: %s", std::string(why ? why : "libcurl.so.4 not found"));
      return c;
    }
    bool all = true;
#define BRINDLOW_CURL_SYM(name)                                  \
  c.name = reinterpret_cast<decltype(c.name)>(dlsym(c.lib, #name)); \
  all = all && c.name != nullptr;
    BRINDLOW_CURL_FUNCTIONS(BRINDLOW_CURL_SYM)
#undef BRINDLOW_CURL_SYM
    if (!all) {  // an unusable library: as if there were none
      brindlow::log::Errorf("HTTP requests are not possible: libcurl.so.4 lacks a function this program calls");
      c = Curl{};
    }
    return c;
  }();
  return curl;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  auto& c = Lib();
  return c.curl_global_init ? c.curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  auto& c = Lib();
  return c.curl_easy_init ? c.curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  if (h != nullptr) Lib().curl_easy_cleanup(h);
}

// The one argument after the option has the type the option's number range says.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  auto& c = Lib();
  if (c.curl_easy_setopt == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c.curl_easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = c.curl_easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = c.curl_easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = c.curl_easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = c.curl_easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  auto& c = Lib();
  if (c.curl_easy_getinfo == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return c.curl_easy_getinfo(h, info, out);
}

CURLcode curl_easy_perform(CURL* h) { return Lib().curl_easy_perform(h); }
void curl_easy_reset(CURL* h) { Lib().curl_easy_reset(h); }

const char* curl_easy_strerror(CURLcode code) {
  auto& c = Lib();
  return c.curl_easy_strerror ? c.curl_easy_strerror(code) : "libcurl could not be loaded";
}

CURLM* curl_multi_init() {
  auto& c = Lib();
  return c.curl_multi_init ? c.curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) { return m == nullptr ? CURLM_BAD_HANDLE : Lib().curl_multi_cleanup(m); }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return Lib().curl_multi_add_handle(m, h); }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) { return Lib().curl_multi_remove_handle(m, h); }
CURLMcode curl_multi_perform(CURLM* m, int* running) { return Lib().curl_multi_perform(m, running); }
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned n, int timeout_ms, int* numfds) {
  return Lib().curl_multi_poll(m, extra, n, timeout_ms, numfds);
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return Lib().curl_multi_info_read(m, left); }
CURLMcode curl_multi_wakeup(CURLM* m) { return Lib().curl_multi_wakeup(m); }

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  auto& c = Lib();
  return c.curl_slist_append ? c.curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) Lib().curl_slist_free_all(list);
}

}  // extern "C"
