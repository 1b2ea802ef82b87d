#include "bootstrap/https_exchange.h"
#include "net/pem_certificates.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/strings.h"

namespace brindlow::bootstrap {


namespace {

// A CA bundle is a few hundred kilobytes at most; anything larger is not one.
constexpr std::streamsize kMaxCaFileSize = 4 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl has loaded the system roots into the context's store before it calls this.
CURLcode AddExtraRoots(CURL*, void* ssl_ctx, void* user) {
  static_cast<const ExtraRoots*>(user)->AddTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

// Like browsers, we read a little of a redirect's body so the connection can be
// kept; past this much it is dropped instead.
constexpr std::size_t kMaxRedirectBody = 2 << 10;

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop received.
struct Hop {
  std::size_t max_body = 0;
  long status = 0;
  std::string location;
  bool head_done = false;
  bool too_large = false;
  std::size_t discarded = 0;
  bool redirect_cut = false;  // a redirect's body was longer than we care to read
  std::string body;

  // A redirect that will be followed has a body nobody reads.
  bool Discarding() const { return IsRedirectStatus(status) && !location.empty(); }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t bytes = size * n;
  std::string_view line = TrimSpace(std::string_view(data, bytes));
  if (line.starts_with("HTTP/")) {
    // Every status line (after 100 Continue too) starts a new response head.
    hop->status = 0;
    hop->location.clear();
    hop->head_done = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), hop->status);
    }
  } else if (line.empty()) {
    if (hop->status >= 200) hop->head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (EqualFold(TrimSpace(line.substr(0, colon)), "location")) {
      hop->location = std::string(TrimSpace(line.substr(colon + 1)));
    }
  }
  return bytes;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t bytes = size * n;
  if (hop->Discarding()) {
    hop->discarded += bytes;
    if (hop->discarded <= kMaxRedirectBody) return bytes;
    hop->redirect_cut = true;
    return 0;  // stops the transfer; the redirect is followed all the same
  }
  if (hop->body.size() + bytes > hop->max_body) {
    hop->too_large = true;
    return 0;  // stops the transfer: nothing past the limit is read
  }
  hop->body.append(data, bytes);
  return bytes;
}

struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *ref, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

}  // namespace

Result<std::shared_ptr<const ExtraRoots>> LoadExtraRoots(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  std::string text(static_cast<std::size_t>(kMaxCaFileSize) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Error::New("read " + path + ": input/output error");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.gcount() > kMaxCaFileSize) return Error::New("read " + path + ": file is too large");
  auto roots = std::make_shared<ExtraRoots>();
  if (!roots->AddPEM(text)) return Error::New("no PEM certificate found in " + path);
  return std::shared_ptr<const ExtraRoots>(std::move(roots));
}

TransportFailure ClassifyCurlFailure(int curl_code, long os_errno, std::string_view detail) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK:
      return TransportFailure::kNone;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportFailure::kCanceled;
    case CURLE_PEER_FAILED_VERIFICATION:
      return TransportFailure::kCertificate;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::kDNS;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return TransportFailure::kNetwork;
    case CURLE_SSL_CONNECT_ERROR: {
      // A handshake cut short by the peer (reset, or the stream ending) is a
      // network failure; a handshake the peer refused is not.
      const std::string lower = ToLower(detail);
      if (os_errno != 0 || lower.find("ssl_error_syscall") != std::string::npos ||
          lower.find("unexpected eof") != std::string::npos) {
        return TransportFailure::kNetwork;
      }
      return TransportFailure::kOther;
    }
    default:
      return TransportFailure::kOther;
  }
}

ExchangeOutcome PostJSON(const ContextPtr& ctx, const Executor& wake, const ExchangeRequest& req) {
  GlobalInit();
  ExchangeOutcome out;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  curl_slist* list = curl_slist_append(nullptr, "Accept: application/json");
  list = curl_slist_append(list, "Content-Type: application/json");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  if (!multi || !easy || !headers) {
    out.failure = TransportFailure::kNotCreated;
    out.failure_error = Error::New("cannot set up an HTTP transfer");
    return out;
  }
  // Declared after `multi`, so it is reset (and a running callback finished)
  // before the multi handle goes away.
  Context::Registration woken = ctx->OnCancel(wake, [m = multi.get()] { curl_multi_wakeup(m); });

  std::string url = req.url;
  bool post = true;
  std::vector<std::string> via;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= req.deadline) {
      out.failure = TransportFailure::kTimeout;
      out.failure_error = Error::New("time-out passed before the request to " + url);
      return out;
    }
    const long remaining_ms = static_cast<long>(
        std::chrono::ceil<std::chrono::milliseconds>(req.deadline - now).count());

    Hop hop;
    hop.max_body = req.max_body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // every hop passes our policy instead
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining_ms);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (req.extra_roots) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddExtraRoots);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<ExtraRoots*>(req.extra_roots.get()));
      // The store is extended per connection: a cached one would carry our
      // additions over to transfers that did not ask for them.
      curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    curl_multi_add_handle(multi.get(), h);
    bool canceled = false;
    CURLcode result = CURLE_OK;
    for (;;) {
      if (ctx->Done()) {
        canceled = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
          if (m->msg == CURLMSG_DONE) result = m->data.result;
        }
        break;
      }
      // Woken by socket activity, curl's own timers, or the context's cancellation.
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    curl_multi_remove_handle(multi.get(), h);

    out.status = hop.status;
    if (hop.redirect_cut && hop.Discarding() && !canceled) result = CURLE_OK;
    if (canceled || result != CURLE_OK) {
      if (hop.too_large) {
        out.too_large = true;
      } else if (hop.head_done && !hop.Discarding()) {
        out.read_failed = true;
        out.failure_error = Error::New(canceled ? "context ended while reading the body" : errbuf);
      } else if (canceled) {
        out.failure = TransportFailure::kCanceled;
        out.failure_error = ctx->Err();
      } else {
        out.failure = ClassifyCurlFailure(result, os_errno, errbuf);
        out.failure_error = Error::New(errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(result));
      }
      return out;
    }

    if (hop.Discarding()) {
      auto next = ResolveLocation(url, hop.location);
      if (!next) {
        out.failure = TransportFailure::kOther;
        out.failure_error = Error::New("failed to parse Location header");
        return out;
      }
      via.push_back(url);
      if (Error refused = req.check_redirect ? req.check_redirect(*next, via) : Error{}) {
        out.failure = TransportFailure::kRedirectRefused;
        out.failure_error = refused;
        return out;
      }
      // As browsers do: 301, 302 and 303 turn a POST into a GET without body;
      // 307 and 308 repeat the request as it was.
      if (hop.status == 301 || hop.status == 302 || hop.status == 303) post = false;
      url = std::move(*next);
      continue;
    }
    out.body = std::move(hop.body);
    return out;
  }
}

}  // namespace brindlow::bootstrap
