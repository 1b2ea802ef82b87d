/*
 * Runs one update check from the command line. Arguments become a CommandLine, which is merged
 * with the built-in settings into Options, and the outcome is printed as JSON and mapped to an
 * exit code. Bad arguments end the run before any JSON is written. Later failures, such as an
 * unreadable key file, travel in the result's error field, so a script gets its line in those
 * cases too.
 */
#include "update/check_command.h"

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <iterator>

#include "base/json.h"
#include "net/http/client.h"
#include "update/key.h"
#include "update/platform.h"
#include "update/update.h"
#include "version/client_version.h"

namespace brindlow::update {

namespace {

// Key files hold one short line; more than this is not a key.
constexpr std::size_t kMaxKeyFileSize = 4096;

// An empty string means the built-in value applies. `download` is a flag of its own because
// `--download ""` is still a request, for the current directory.
struct CommandLine {
  bool download = false;
  std::string download_dir;
  std::string manifest_url;
  std::string ca_file;
  std::string public_key_file;
  std::string current_version;
};

brindlow::Result<CommandLine> Parse(const std::vector<std::string>& args) {
  CommandLine cl;
  bool check = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances the loop's index past the argument it takes, so the value is not read as an option
    // next. The value is taken as it stands, even if it starts with "--".
    auto value = [&](std::string& into) -> Error {
      if (i + 1 >= args.size()) return Error::New("flag needs an argument: " + a);
      into = args[++i];
      return {};
    };
    Error e;
    if (a == "--check-update") check = true;
    else if (a == "--download") { cl.download = true; e = value(cl.download_dir); }
    else if (a == "--manifest-url") e = value(cl.manifest_url);
    else if (a == "--ca-file") e = value(cl.ca_file);
    else if (a == "--public-key") e = value(cl.public_key_file);
    else if (a == "--current-version") e = value(cl.current_version);
    else e = Error::New("unknown argument: " + a);
    if (e) return e;
  }
  // Still needed after IsCheckUpdateCommand, which looks at every position: in `--ca-file
  // --check-update` the word is found there, but here it is consumed as the file name.
  if (!check) return Error::New("--check-update is required with these options");
  return cl;
}

brindlow::Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": cannot read the file");
  // One byte beyond the limit is requested so that a full file can be told from an oversized one:
  // 4096 bytes pass, 4097 are refused, and the rest is never read.
  std::string text(kMaxKeyFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxKeyFileSize) return Error::New("read " + path + ": file is too large");
  return text;
}

// Options from the built-in settings and the command line; an error is reported
// in the result line like any other.
brindlow::Result<Options> MakeOptions(const CommandLine& cl) {
  Options o;
  const ReleaseSources sources = DefaultReleaseSources();
  o.Sources = sources;
  o.ManifestURL = cl.manifest_url.empty() ? DesktopManifestURL(sources) : cl.manifest_url;
  o.CurrentVersion = cl.current_version.empty() ? std::string(brindlow::ClientVersion()) : cl.current_version;
  const ReleasePlatform platform = RunningPlatform();
  o.OS = platform.os;
  o.Arch = platform.arch;
  o.MaxDownloadSize = kDefaultMaxDownloadSize;
  // A key file replaces the built-in key entirely, and both go through the same decoding. A build
  // without a key therefore fails here unless --public-key is given.
  std::string key_text(BuiltInUpdateKey());
  if (!cl.public_key_file.empty()) {
    auto text = ReadSmallFile(cl.public_key_file);
    if (!text) return text.error();
    key_text = *text;
  }
  auto key = DecodeUpdateKey(key_text);
  if (!key) return key.error();
  o.PublicKey = std::move(*key);
  if (!cl.ca_file.empty()) {
    auto roots = net::http::LoadPemFile(cl.ca_file);
    if (!roots) return roots.error();
    o.HTTPClient = HTTPClient{std::move(*roots), std::nullopt, {}};
  }
  // Set only for a download; `--download /tmp` gives "/tmp/.brindlow-desktop-download".
  if (cl.download) o.DownloadPath = (cl.download_dir.empty() ? std::string(".") : cl.download_dir) + "/.brindlow-desktop-download";
  return o;
}

// Every key is written even when its value is empty or false, so readers can rely on a fixed
// shape. The flush makes the line visible at once to a reader on a pipe.
void PrintLine(std::ostream& out, const Result& r) {
  std::string line;
  json::Writer w(line);
  w.BeginObject();
  w.Key("updated");
  w.Bool(r.Updated);
  w.Key("version");
  w.String(r.Version);
  w.Key("mandatory");
  w.Bool(r.Mandatory);
  w.Key("path");
  w.String(r.TempPath);
  w.Key("error");
  w.String(r.Err.text());
  w.EndObject();
  out << line << "\n";
  out.flush();
}

}  // namespace

bool IsCheckUpdateCommand(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--check-update") return true;
  }
  return false;
}

int RunCheckUpdateCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto cl = Parse(args);
  if (!cl) {
    err << "brindlow: " << cl.error().text() << "\n";
    return 2;
  }
  Result r;
  auto options = MakeOptions(*cl);
  if (!options) {
    r.Err = options.error();
  } else {
    // No context to cancel: the per-candidate time limits bound the run.
    boost::asio::io_context io;
    r = cl->download ? CheckAndUpdate(nullptr, io.get_executor(), *options)
                     : CheckForUpdate(nullptr, io.get_executor(), *options);
  }
  PrintLine(out, r);
  // The exit code follows the same error that the line carries, so the two cannot disagree.
  return r.Err ? 1 : 0;
}

}  // namespace brindlow::update
