/*
 * Maps a request path to a file below a root directory and builds the answer for it. Serve decodes
 * the path, reduces it to clean segments, resolves symbolic links and checks that the result is
 * still under the root. A directory leads to a redirect, its index.html or, if allowed, a listing.
 * The opened file is then read into the body, or passed on as an open descriptor when it exceeds
 * in_memory_bytes_. The plain-text error answer that the router and the connection also use is
 * made here.
 */
#include "client/admin/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <filesystem>
#include <map>
#include <vector>

namespace brindlow::admin {

namespace fs = std::filesystem;

AdminResponse TextResponse(int status, std::string text) {
  AdminResponse r;
  r.status = status;
  // nosniff keeps browsers from guessing another type, so text that looks like HTML is still shown
  // as text.
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(text) + "\n";
  return r;
}

namespace {

AdminResponse NotFound() { return TextResponse(404, "404 page not found"); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; false on a broken escape or a NUL byte.
bool Unescape(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be there: "%41" has size 3 and passes at i = 0, "%4" has size 2 and
      // fails.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Decoded once only: "%2541" becomes "%41" and stays so. A '+' is left alone, since it means
      // a space only in form data.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Covers a plain NUL as well as "%00". The system calls end a name at the first NUL, so they
    // would see another path than the one checked.
    if (c == '\0') return false;
    out += c;
  }
  return true;
}

// The path's segments with "." and empty ones dropped and ".." taken back, never above
// the root.
std::vector<std::string> CleanSegments(const std::string& path) {
  // "a//b/./../c" gives "a" and "c"; "../x" gives "x". A trailing slash leaves no trace here, so
  // Serve looks for it in the path itself.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    start = end + 1;
  }
  return out;
}

// Escapes both kinds of quotes too, so the result fits in an attribute as well as in text.
std::string HtmlEscape(const std::string& in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Percent-escapes what would end or change a path inside an href.
std::string PathEscape(const std::string& in) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift below needs 0 to 15.
  // A space (0x20) becomes "%20", and each byte of a UTF-8 character is escaped on its own. The
  // slash stays for the mark at the end of directory names.
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The entries of a directory, sorted, directories with a trailing slash.
AdminResponse Listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms report a failure in ec instead of throwing. It ends the loop, and the
  // names read so far are given up for a 500.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (it->is_directory(ec)) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) return TextResponse(500, "Error reading directory");
  std::sort(names.begin(), names.end());
  AdminResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = "<pre>\n";
  // Each name is escaped twice over: for the URL in the href, for HTML in the text.
  for (const auto& n : names) r.body += "<a href=\"" + PathEscape(n) + "\">" + HtmlEscape(n) + "</a>\n";
  r.body += "</pre>\n";
  return r;
}

// Compares whole components, not characters: with the root /srv/www, /srv/www2/a is outside,
// though its text starts the same. The root itself counts as inside. Both paths must already be
// resolved, or ".." and links would make the comparison meaningless.
bool Inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

std::string ContentTypeFor(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  // Only the last extension counts: "app.min.JS" gives ".JS", which is lowered to ".js" by ASCII
  // rules, whatever the locale. Names with an unknown extension or none are sent as plain bytes.
  std::string ext = fs::path(name).extension().string();
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

StaticFiles::StaticFiles(std::string root, std::size_t in_memory_bytes, bool list_directories)
    : root_(std::move(root)), in_memory_bytes_(in_memory_bytes), list_directories_(list_directories) {}

AdminResponse StaticFiles::Serve(const std::string& raw_path) const {
  if (root_.empty()) return NotFound();
  std::string path;
  // Decoding comes before the split, so an escaped slash or dot ("%2e%2e%2f") is treated like a
  // plain one.
  if (!Unescape(raw_path, path)) return TextResponse(400, "400 Bad Request");
  const auto segments = CleanSegments(path);

  std::error_code ec;
  // Resolved on each request, since the root may itself be or contain a link, and target is
  // compared with it in resolved form. A root that does not exist gives 404.
  const fs::path root = fs::canonical(root_, ec);
  if (ec) return NotFound();
  fs::path target = root;
  for (const auto& s : segments) target /= s;
  // A symbolic link may lead anywhere: what it resolves to must still be inside.
  const fs::path real = fs::weakly_canonical(target, ec);
  if (ec || !Inside(root, real)) return NotFound();

  const auto status = fs::status(real, ec);
  if (ec) return NotFound();
  fs::path file = real;
  if (fs::is_directory(status)) {
    // Links in an index page are relative to the last slash, so a directory has to be asked for
    // with one. For "docs" the answer is "docs/", which the browser resolves from /static/docs to
    // /static/docs/. The empty path is the root, already reached through a slash.
    if (!path.empty() && path.back() != '/') {
      AdminResponse r;
      r.status = 301;
      // Relative, so that it works below any prefix.
      r.headers = {{"Location", (segments.empty() ? std::string(".") : segments.back()) + "/"}};
      return r;
    }
    file = real / "index.html";
    // symlink_status does not follow links, so an index.html that is a broken link counts as
    // present: it ends in the 404 below, not in a listing.
    if (list_directories_ && !fs::exists(fs::symlink_status(file, ec))) return Listing(real);
    // The index may be a link of its own, so it is resolved and checked against the root again.
    const fs::path index_real = fs::weakly_canonical(file, ec);
    if (ec || !Inside(root, index_real) || !fs::is_regular_file(index_real, ec)) return NotFound();
    file = index_real;
  } else if (!fs::is_regular_file(status)) {
    return NotFound();
  }
  // The file is checked again once open: what the path names may have changed since.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // The path was resolved above, so ELOOP means that a link has taken the file's place since then,
  // and ENOENT that the file has gone. Both count as not found.
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? NotFound() : TextResponse(403, "403 Forbidden");
  // Serves here only to close fd on every way out; the size is not known yet and the 0 is not
  // used.
  auto opened = std::make_shared<FileBody>(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return NotFound();
  AdminResponse r;
  r.headers = {{"Content-Type", ContentTypeFor(file.filename().string())}};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > in_memory_bytes_) {
    // opened closes its own descriptor on return, so the answer gets a duplicate that lives as
    // long as its last holder. The two share a file position, which does not matter as the sender
    // reads with pread.
    r.file = std::make_shared<FileBody>(::dup(fd), size);
    if (r.file->fd < 0) return TextResponse(500, "500 Internal Server Error");
    return r;
  }
  r.body.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const auto n = ::pread(fd, r.body.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // The file became shorter after fstat or cannot be read. The check below then answers 500, as
    // the rest of the body would be zero bytes.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) return TextResponse(500, "500 Internal Server Error");
  return r;
}

}  // namespace brindlow::admin
