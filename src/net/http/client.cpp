/*
 * Carries out one HTTP request over libcurl while keeping redirects, size limits and failure
 * reporting in its own hands. Perform runs a loop with one turn per hop: it sets up the reused
 * easy handle anew, lets OnHeader and OnBody fill a fresh Hop, then either ends or resolves
 * Location and goes round again. OnBody stops a transfer by returning a short count and leaves a
 * flag in the Hop to say why, since curl itself reports just a write error. The multi handle is
 * there so that a cancelled context can interrupt the wait.
 */
#include "net/http/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/hex.h"
#include "base/strings.h"
#include "net/pem_certificates.h"

namespace brindlow::net::http {

namespace {

// A CA bundle is a few hundred kilobytes at most; anything larger is not one.
constexpr std::streamsize kMaxCaFileSize = 4 << 20;

// Like browsers, we read a little of a redirect's body so the connection can be
// kept; past this much it is dropped instead.
constexpr std::size_t kMaxRedirectBody = 2 << 10;

// Perform may run on several pool threads at once; call_once lets one of them initialise libcurl
// while the others wait, before a handle is made.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl has loaded the system roots into the context's store before it calls this.
CURLcode AddExtraRoots(CURL*, void* ssl_ctx, void* user) {
  // The context keeps ownership of the store returned here, so it must not be freed.
  static_cast<const PemCertificates*>(user)->AddTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

// Replaces the store curl prepared with the given roots only.
CURLcode InstallOnlyRoots(CURL*, void* ssl_ctx, void* user) {
  X509_STORE* store = static_cast<const PemCertificates*>(user)->NewStore();
  // Failing ends the connection attempt; carrying on would leave the store curl prepared, and with
  // it the system roots, in use.
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  // The context takes ownership of the new store and frees the one it replaces.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// Other 3xx codes, such as 300 and 304, go to the caller as final responses even when they carry a
// Location.
bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// What one hop received.
struct Hop {
  const Request* req = nullptr;
  bool follow = false;  // redirects are followed (a hook is set)
  long status = 0;
  std::string status_text;
  std::string content_type;
  std::string location;
  // Set at the blank line that ends a head of status 200 or more. Unless the hop is a redirect
  // being followed, a failure after this point is reported as a failed read, not as a transport
  // failure.
  bool head_done = false;
  bool too_large = false;
  bool sink_failed = false;
  int sink_errno = 0;
  // Redirect bytes are counted here and not in `received`, so they do not use up max_body.
  std::size_t discarded = 0;
  bool redirect_cut = false;  // a redirect's body was longer than we care to read
  std::uint64_t received = 0;
  std::string body;
  // Borrowed from Perform, which owns it; null when there is no sink_fd.
  EVP_MD_CTX* digest = nullptr;

  // A redirect that will be followed has a body nobody reads.
  bool Discarding() const { return follow && IsRedirectStatus(status) && !location.empty(); }
};

// curl passes one complete header line per call, line end included. Returning anything but the
// full byte count would abort the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t bytes = size * n;
  std::string_view line = TrimSpace(std::string_view(data, bytes));
  if (line.starts_with("HTTP/")) {
    // Every status line (after 100 Continue, or a proxy's CONNECT answer) starts a new head.
    hop->status = 0;
    hop->status_text.clear();
    hop->content_type.clear();
    hop->location.clear();
    hop->head_done = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = TrimSpace(line.substr(sp + 1));
      std::string_view code = rest.substr(0, 3);
      // "HTTP/1.1 404 Not Found" gives the rest "404 Not Found", the code "404" and status 404. If
      // no number can be read, status stays at the 0 set above.
      std::from_chars(code.data(), code.data() + code.size(), hop->status);
      hop->status_text = std::string(rest);
    }
  } else if (line.empty()) {
    // An interim head such as 100 also ends with a blank line, but the real answer is still to
    // come.
    if (hop->status >= 200) hop->head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualFold(name, "location")) {
      // A repeated Location overwrites the earlier one.
      hop->location = std::string(value);
    } else if (EqualFold(name, "content-type")) {
      // "Text/HTML; charset=utf-8" becomes "text/html". Without a ";" find returns npos, and
      // substr then keeps the whole value.
      hop->content_type = ToLower(TrimSpace(value.substr(0, value.find(';'))));
    }
  }
  return bytes;
}

// Loops because write may take fewer bytes than asked. `err` is set only when false is returned,
// and part of the data may have reached fd by then.
bool WriteAll(int fd, const char* data, std::size_t n, int& err) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // A signal came before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Apart from followed redirects, bodies of every status are stored alike: an error page goes to
// sink_fd just as a wanted file does, so callers must look at the status.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t bytes = size * n;
  if (hop->Discarding()) {
    hop->discarded += bytes;
    // A body of exactly 2048 bytes is still read to its end; one more byte cuts the transfer.
    if (hop->discarded <= kMaxRedirectBody) return bytes;
    hop->redirect_cut = true;
    return 0;  // stops the transfer; the redirect is followed all the same
  }
  // Up to limit + 1 bytes are taken, so that "more than the limit" is seen
  // without reading further.
  const std::uint64_t cap = hop->req->max_body == UINT64_MAX ? UINT64_MAX : hop->req->max_body + 1;
  // With max_body 10, 8 bytes received and 5 arriving, cap is 11 and room 3: 3 bytes are taken,
  // `received` becomes 11 and too_large is set. UINT64_MAX is used as it stands above because
  // adding 1 would wrap to 0.
  const std::uint64_t room = cap - hop->received;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes));
  if (hop->req->sink_fd >= 0) {
    if (!WriteAll(hop->req->sink_fd, data, take, hop->sink_errno)) {
      hop->sink_failed = true;
      return 0;
    }
    // Hashed only after the write succeeded, so bytes that failed to reach the sink are not
    // counted in.
    EVP_DigestUpdate(hop->digest, data, take);
  } else {
    hop->body.append(data, take);
  }
  hop->received += take;
  if (hop->received > hop->req->max_body) {
    hop->too_large = true;
    return 0;  // stops the transfer: nothing past limit + 1 is read
  }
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

// Applies the standard rules for relative references: against a base path of /x/y, "z" gives /x/z
// and "/z" gives /z. The base must have a scheme; the result is empty when either string does not
// parse.
std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *ref, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

// Go's query escaping: unreserved characters kept, space as "+", the rest %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not be given a negative value and because both kHex indexes
  // have to stay within 0 to 15. The UTF-8 byte C3 becomes "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const PemCertificates>> LoadPemFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  // One byte more than the limit is asked for, so a file of exactly 4 MiB passes and a longer one
  // shows itself without being read to its end.
  std::string text(static_cast<std::size_t>(kMaxCaFileSize) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end of a shorter file sets the eof and fail bits but not bad, so it does not
  // count as an error.
  if (in.bad()) return Error::New("read " + path + ": input/output error");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.gcount() > kMaxCaFileSize) return Error::New("read " + path + ": file is too large");
  auto roots = std::make_shared<PemCertificates>();
  if (!roots->AddPEM(text)) return Error::New("no PEM certificate found in " + path);
  return std::shared_ptr<const PemCertificates>(std::move(roots));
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
    // Also takes the CURLE_FAILED_INIT that Perform sets when the multi handle itself fails.
    default:
      return TransportFailure::kOther;
  }
}

// Keys and values are decoded for comparing and sorting, then escaped again. With b=2&a=1&b=3 and
// b set to 9, both old b entries go and the query becomes a=1&b=9. A key that had no "=" gains
// one.
std::string WithSortedQuery(std::string_view url, const std::vector<std::pair<std::string, std::string>>& set) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  boost::urls::url u(*parsed);
  std::vector<std::pair<std::string, std::string>> params;
  for (auto p : u.params()) {
    const bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == p.key; });
    if (!replaced) params.emplace_back(p.key, p.value);
  }
  params.insert(params.end(), set.begin(), set.end());
  // Stable, so several values of one key keep their relative order.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += QueryEscape(k) + "=" + QueryEscape(v);
  }
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

Response Perform(const ContextPtr& ctx, const Executor& wake, const Request& req) {
  GlobalInit();
  Response out;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  // Declared after `multi`, so the easy handle is cleaned up before the multi handle it was used
  // with.
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(req.sink_fd >= 0 ? EVP_MD_CTX_new() : nullptr);
  curl_slist* list = nullptr;
  bool headers_ok = true;
  for (const auto& h : req.headers) {
    // A failed append returns null and leaves the list intact; keeping the old head lets the
    // partial list be freed below.
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) headers_ok = false;
    else list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  // The digest is started once for all hops. Bodies of followed redirects do not reach it, so it
  // covers the final body alone.
  if (!multi || !easy || !headers_ok || (req.sink_fd >= 0 && (!digest || !EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr)))) {
    out.failure = TransportFailure::kNotCreated;
    out.failure_error = Error::New("cannot set up an HTTP transfer");
    return out;
  }
  // Declared after `multi`, so it is reset (and a running callback finished)
  // before the multi handle goes away.
  Context::Registration woken;
  // curl_multi_wakeup may be called from another thread while this one waits in curl_multi_poll. A
  // wake-up that comes just before the poll is not lost: the next poll returns at once.
  if (ctx) woken = ctx->OnCancel(wake, [m = multi.get()] { curl_multi_wakeup(m); });

  std::string url = req.url;
  bool post = req.method == Request::Method::kPost;
  std::vector<std::string> via;
  for (;;) {
    // Measured again for each hop, so a chain of redirects shares one deadline instead of getting
    // the full time each turn.
    const auto now = std::chrono::steady_clock::now();
    if (now >= req.deadline) {
      out.failure = TransportFailure::kTimeout;
      out.failure_error = Error::New("time-out passed before the request to " + url);
      return out;
    }
    // Rounded up: 0.3 ms left gives 1, while rounding down would give 0, which curl takes to mean
    // no time-out.
    const long remaining_ms =
        static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(req.deadline - now).count());

    Hop hop;
    hop.req = &req;
    hop.follow = static_cast<bool>(req.check_redirect);
    hop.digest = digest.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    // Drops the last hop's options, among them pointers to its Hop and errbuf, which are gone by
    // now. Open connections survive and can be reused.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
    // Keeps curl from using signals for time-outs, which do not mix with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // every hop passes our policy instead
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // curl does not copy the body, so req has to stay alive and unchanged during the transfer.
      // The size is given separately because the body may contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining_ms);
    if (req.connect_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (req.proxy) curl_easy_setopt(h, CURLOPT_PROXY, req.proxy->c_str());
    // only_roots wins when both are set.
    const PemCertificates* roots = req.only_roots ? req.only_roots.get() : req.extra_roots.get();
    if (roots != nullptr) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, req.only_roots ? InstallOnlyRoots : AddExtraRoots);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<PemCertificates*>(roots));
      // The store is changed per connection: a cached one would carry our
      // changes over to transfers that did not ask for them.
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
      // Tested before each round, so a context that is already done ends the request before
      // anything is sent.
      if (ctx && ctx->Done()) {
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
        // The outcome comes only through this queue; a running count of 0 says that the transfer
        // ended, not how.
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
    // Has to happen before hop and errbuf go out of scope, and allows the handle to be added again
    // for the next hop.
    curl_multi_remove_handle(multi.get(), h);

    out.status = hop.status;
    out.status_text = hop.status_text.empty() && hop.status != 0 ? std::to_string(hop.status) : hop.status_text;
    out.content_type = hop.content_type;
    out.body_size = hop.received;
    // Cutting off a long redirect body makes curl report a write error. That stop was ours, so it
    // is cleared, but a cancellation still counts.
    if (hop.redirect_cut && hop.Discarding() && !canceled) result = CURLE_OK;
    if (canceled || result != CURLE_OK) {
      // The order matters: our own stops are tested first, because curl shows them as plain write
      // errors. Once a final head is in, even a cancellation or time-out gives read_failed and
      // leaves `failure` at kNone. The partial body is not passed on.
      if (hop.too_large) {
        out.too_large = true;
      } else if (hop.sink_failed) {
        out.read_failed = true;
        out.failure_error = Error::New(std::string("write response body: ") + std::strerror(hop.sink_errno));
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
      // Added before the hook is asked, so at the first redirect `via` already has one entry and
      // its size tells the hook how long the chain is.
      via.push_back(url);
      if (Error refused = req.check_redirect(*next, via)) {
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
    if (req.sink_fd >= 0) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int md_len = 0;
      // Reached at most once per request, since this turn returns. An empty body still gives a
      // digest, that of no bytes.
      EVP_DigestFinal_ex(digest.get(), md, &md_len);
      out.sha256_hex = HexEncode(std::span<const unsigned char>(md, md_len));
    }
    out.body = std::move(hop.body);
    return out;
  }
}

}  // namespace brindlow::net::http
