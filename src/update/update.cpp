/*
 * Finds a newer signed release and fetches it. Both network entry points turn the caller's options
 * into Settings, then try the manifest candidates, mirrors first and the direct address last,
 * until one is accepted. CheckAndUpdate goes on to the candidates for that manifest's download
 * address, and the manifest's size and SHA-256 decide which bytes are taken, whichever host sent
 * them. Failures are collected and become the error only when no candidate succeeds.
 * VerifyLocalRelease applies the same manifest checks to a text and a file on disk, without the
 * network.
 */
#include "update/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/hex.h"
#include "base/strings.h"
#include "net/http/client.h"
#include "update/manifest.h"
#include "update/package.h"
#include "update/temp_file.h"
#include "update/version.h"

namespace brindlow::update {

namespace {

using net::http::Perform;
using net::http::Request;
using net::http::Response;
using net::http::TransportFailure;

// Options with every default applied.
struct Settings {
  std::string manifest_url;
  std::string current_version;
  std::string os;
  std::string arch;
  std::string download_path;
  std::vector<unsigned char> public_key;
  update::HTTPClient client;
  std::uint64_t max_manifest = 0;
  std::uint64_t max_download = 0;
  ReleaseSources sources;
};

// Blank strings count as unset, but other values are kept as given, surrounding spaces included. A
// size limit of zero or less selects the default, so no negative number reaches the casts to
// unsigned.
Settings Apply(const Options& o) {
  Settings s;
  s.sources = o.Sources ? *o.Sources : DefaultReleaseSources();
  s.current_version = TrimSpace(o.CurrentVersion).empty() ? "0.0.0" : o.CurrentVersion;
  s.os = TrimSpace(o.OS).empty() ? "windows" : o.OS;
  // Done before the address is built, because the same string fills the placeholder, the query and
  // the comparison with the manifest's OS.
  if (s.os == "darwin") s.os = "macos";
  s.arch = TrimSpace(o.Arch).empty() ? "amd64" : o.Arch;
  s.download_path = o.DownloadPath;
  s.public_key = o.PublicKey;
  if (o.HTTPClient) s.client = *o.HTTPClient;
  s.max_manifest = o.MaxManifestSize > 0 ? static_cast<std::uint64_t>(o.MaxManifestSize) : kDefaultMaxManifestSize;
  s.max_download = o.MaxDownloadSize > 0 ? static_cast<std::uint64_t>(o.MaxDownloadSize) : kDefaultMaxDownloadSize;
  const std::string base = TrimSpace(o.ManifestURL).empty() ? DefaultManifestURL(s.sources) : o.ManifestURL;
  s.manifest_url = manifestURLForPlatform(base, s.os, s.arch);
  return s;
}

// A GET through a copy of the caller's client whose only redirect rule is that
// every target is HTTPS.
Request NewGet(const Settings& s, const std::string& url, std::chrono::steady_clock::duration candidate_limit) {
  Request req;
  req.url = url;
  const auto now = std::chrono::steady_clock::now();
  req.deadline = now + candidate_limit;
  // The earlier deadline wins: with a candidate limit of 5 s, a client timeout of 2000 ms leaves 2
  // s and one of 30000 ms leaves 5 s. Zero is skipped, as it would put the deadline at the present
  // moment.
  if (s.client.timeout.count() > 0) req.deadline = std::min(req.deadline, now + s.client.timeout);
  req.extra_roots = s.client.extra_roots;
  req.proxy = s.client.proxy;
  req.check_redirect = [](const std::string& next, const std::vector<std::string>&) { return validateHTTPS(next); };
  return req;
}

// A transfer that ended without a usable response, worded as an HTTP client does.
Error TransportError(const std::string& url, const Response& resp) {
  return Error::Wrap("Get " + std::string("\"") + url + "\"", resp.failure_error);
}

brindlow::Result<Manifest> fetchManifest(const ContextPtr& ctx, const Executor& wake, const Settings& s,
                                         const std::string& address) {
  // The redirect rule set in NewGet covers redirect targets only, so the first address is checked
  // here.
  if (auto err = validateHTTPS(address)) return err;
  const std::string url = net::http::WithSortedQuery(address, {{"os", s.os}, {"arch", s.arch}});
  Request req = NewGet(s, url, kManifestCandidateLimit);
  req.max_body = s.max_manifest;
  Response resp = Perform(ctx, wake, req);
  if (resp.failure != TransportFailure::kNone) return TransportError(url, resp);
  // The status is tested before size and read errors, so an oversized or broken error page is
  // reported by its status.
  if (resp.status != 200) return Error::New("update manifest status: " + resp.status_text);
  if (resp.too_large) return Error::New("update manifest is too large");
  if (resp.read_failed) return Error::Wrap("read update manifest", resp.failure_error);
  Manifest m;
  if (auto err = DecodeManifest(resp.body, m)) return Error::Wrap("decode update manifest", err);
  return m;
}

// The checks a manifest offering an update passes, in order.
Error AcceptManifest(const Settings& s, const Manifest& m) {
  if (auto err = validateManifest(m)) return err;
  // A manifest for another platform can carry a valid signature, so the signature alone would not
  // reveal the mix-up. The comparison is exact, including case.
  if (m.OS != s.os || m.Arch != s.arch) return Error::New("update platform mismatch: " + m.OS + "/" + m.Arch);
  if (auto err = validateHTTPS(m.DownloadURL)) return err;
  // Later code relies on this range when it casts FileSize to an unsigned type.
  if (m.FileSize <= 0 || static_cast<std::uint64_t>(m.FileSize) > s.max_download) {
    return Error::New("update file size is invalid or too large");
  }
  return verifySignature(s.public_key, m);
}

std::string JoinFailures(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& f : failures) {
    if (!out.empty()) out += "; ";
    out += f;
  }
  return out;
}

struct Inspected {
  Manifest manifest;
  bool newer = false;
};

brindlow::Result<Inspected> inspectUpdateManifest(const ContextPtr& ctx, const Executor& wake, const Settings& s) {
  // Holds at least the direct address, which comes last; the test for the last candidate below
  // depends on that order.
  const std::vector<std::string> candidates = githubEndpointCandidates(s.manifest_url, s.sources);
  std::vector<std::string> failures;
  std::optional<Manifest> accepted;
  for (std::size_t i = 0; i < candidates.size() && !accepted; ++i) {
    const std::string& candidate = candidates[i];
    const bool last = i + 1 == candidates.size();
    Error failed;
    auto fetched = fetchManifest(ctx, wake, s, candidate);
    if (!fetched) {
      failed = fetched.error();
    } else if (!fetched->UpdateAvailable) {
      // Only the direct address may say that no update exists: a mirror saying
      // so could hold back a release.
      if (!last) failed = Error::New("mirror did not provide a signed release manifest");
    } else {
      failed = AcceptManifest(s, *fetched);
    }
    // An empty Error means the candidate passed. Any failure, a bad signature included, moves on
    // to the next candidate.
    if (failed) {
      failures.push_back(endpointHost(candidate) + ": " + failed.text());
      continue;
    }
    accepted = std::move(*fetched);
  }
  if (!accepted) return Error::New("all update manifest endpoints failed: " + JoinFailures(failures));
  Inspected out;
  out.manifest = std::move(*accepted);
  // Without an update newer stays false, which both callers take as nothing to do.
  if (out.manifest.UpdateAvailable) {
    // Normalized only after the signature check, because the signature covers the fields as read:
    // turning "v1.2.0" into "1.2.0" earlier would change the bytes being verified.
    out.manifest.Version = NormalizeVersion(out.manifest.Version);
    out.manifest.MinSupportedVersion = NormalizeVersion(out.manifest.MinSupportedVersion);
    out.newer = compareVersions(out.manifest.Version, s.current_version) > 0;
  }
  return out;
}

// Fetches one candidate into a new owner-only file and checks size and digest.
// The read stops one byte past the manifest's size: nothing longer is taken in.
brindlow::Result<std::string> download(const ContextPtr& ctx, const Executor& wake, const Settings& s,
                                       const std::string& address, const Manifest& m) {
  // The file belongs to this object, so each error return below also removes the partial download.
  auto file = TempFile::Create(DownloadDirectory(s.download_path), ".brindlow-ryxc-update-");
  if (!file) return file.error();
  const std::uint64_t expected = static_cast<std::uint64_t>(m.FileSize);
  Request req = NewGet(s, address, kDownloadCandidateLimit);
  req.max_body = std::min(expected, s.max_download);
  req.sink_fd = file->fd();
  Response resp = Perform(ctx, wake, req);
  if (resp.failure != TransportFailure::kNone) return TransportError(address, resp);
  if (resp.status != 200) return Error::New("update download status: " + resp.status_text);
  // This comes before the read error, so a transfer that breaks off early is reported as a size
  // mismatch.
  if (resp.too_large || resp.body_size != expected || resp.body_size > s.max_download) {
    return Error::New("update download size mismatch or too large");
  }
  if (resp.read_failed) return Error::Wrap("read update download", resp.failure_error);
  // The manifest may write its digest in upper-case hexadecimal or with spaces around it.
  if (!EqualFold(resp.sha256_hex, TrimSpace(m.SHA256))) return Error::New("update SHA-256 mismatch");
  // The data is flushed and the descriptor closed before the package is opened again by name; the
  // path remains valid.
  if (auto err = file->SyncAndClose()) return err;
  auto extracted = extractReleasePackage(file->path(), s.max_download);
  if (!extracted) return extracted.error();
  // The same path back means the download was the executable itself, so it must be kept from
  // removal.
  if (*extracted == file->path()) return file->Keep();
  return *extracted;  // the package itself goes with `file`
}

brindlow::Result<std::string> downloadFromEndpoints(const ContextPtr& ctx, const Executor& wake, const Settings& s,
                                                    const Manifest& m) {
  std::vector<std::string> failures;
  // Each attempt starts with a new temporary file, so nothing from a failed mirror carries over. A
  // wrong size, a wrong digest or an archive that cannot be unpacked also leads to the next
  // candidate.
  for (const std::string& candidate : githubEndpointCandidates(m.DownloadURL, s.sources)) {
    auto got = download(ctx, wake, s, candidate, m);
    if (got) return got;
    failures.push_back(endpointHost(candidate) + ": " + got.error().text());
  }
  return Error::New("all update download endpoints failed: " + JoinFailures(failures));
}

// Size and SHA-256 (lower-case hexadecimal) of a file, read in pieces.
brindlow::Result<std::pair<std::uint64_t, std::string>> FileDigest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::array<char, 64 << 10> buf;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may change errno.
      const int err = errno;
      ::close(fd);
      return Error::New("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // SHA-256 yields 32 bytes, so the text has 64 digits.
  return std::make_pair(total, HexEncode(std::span<const unsigned char>(digest, len)));
}

}  // namespace

Error VerifyLocalRelease(const Options& options, const std::string& manifest_text, const std::string& package_path) {
  const Settings s = Apply(options);
  if (manifest_text.size() > s.max_manifest) return Error::New("update manifest is too large");
  Manifest m;
  if (auto err = DecodeManifest(manifest_text, m)) return Error::Wrap("decode update manifest", err);
  if (!m.UpdateAvailable) return Error::New("update manifest offers no release");
  if (auto err = AcceptManifest(s, m)) return err;
  // An equal version is refused too: "v1.4.0" against an installed "1.4.0" compares as 0. Here
  // that is an error, whereas CheckForUpdate just leaves Updated false.
  if (compareVersions(NormalizeVersion(m.Version), s.current_version) <= 0) {
    return Error::New("update is not newer than the installed version");
  }
  auto file = FileDigest(package_path);
  if (!file) return file.error();
  if (file->first != static_cast<std::uint64_t>(m.FileSize)) {
    return Error::New("update download size mismatch or too large");
  }
  if (!EqualFold(file->second, TrimSpace(m.SHA256))) return Error::New("update SHA-256 mismatch");
  return {};
}

// Nothing is downloaded, so TempPath stays empty. Updated false with an empty Err means that the
// installed version is current.
Result CheckForUpdate(const ContextPtr& ctx, const Executor& wake, const Options& options) {
  Result r;
  auto inspected = inspectUpdateManifest(ctx, wake, Apply(options));
  if (!inspected) {
    r.Err = inspected.error();
    return r;
  }
  if (inspected->newer) {
    r.Updated = true;
    r.Version = inspected->manifest.Version;
    r.Mandatory = inspected->manifest.Mandatory;
  }
  return r;
}

Result CheckAndUpdate(const ContextPtr& ctx, const Executor& wake, const Options& options) {
  Result r;
  const Settings s = Apply(options);
  auto inspected = inspectUpdateManifest(ctx, wake, s);
  if (!inspected) {
    r.Err = inspected.error();
    return r;
  }
  // Having nothing newer is a success: Updated stays false and Err empty.
  if (!inspected->newer) return r;
  auto path = downloadFromEndpoints(ctx, wake, s, inspected->manifest);
  if (!path) {
    r.Err = path.error();
    return r;
  }
  // TempFile creates its files as 0700; this also lets other users read and run the result.
  if (::chmod(path->c_str(), 0755) != 0) {
    // The message is built before unlink(), which may change errno. The file has already been
    // released from its TempFile, so it must be removed by hand here.
    r.Err = Error::New("chmod " + *path + ": " + std::strerror(errno));
    ::unlink(path->c_str());
    return r;
  }
  r.Updated = true;
  r.Version = inspected->manifest.Version;
  r.Mandatory = inspected->manifest.Mandatory;
  r.TempPath = *path;
  return r;
}

}  // namespace brindlow::update
