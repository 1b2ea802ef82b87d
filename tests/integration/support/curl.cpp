/*
 * Runs curl as a child process and turns its output into a CurlAnswer. The head and the body go to
 * separate files in the caller's directory, while standard output carries only the status and time
 * figures. Curl() reads all of these back once the process has ended, and Header() searches the
 * stored head on demand.
 */
#include "support/curl.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace brindlow::itest {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Changes ASCII letters only, whatever the locale, which is enough for header names.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

std::string CurlAnswer::Header(const std::string& name) const {
  const std::string want = Lower(name) + ":";
  std::istringstream lines(headers);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Lower(line.substr(0, want.size())) != want) continue;
    std::string value = line.substr(want.size());
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
  return "";
}

CurlAnswer Curl(const test::TempDir& dir, const std::vector<std::string>& args) {
  static std::atomic<int> n{0};
  // A number for each call keeps the files of several calls in one directory apart, also when
  // threads call at once.
  const std::string tag = std::to_string(++n);
  const std::string head_file = dir.Path("curl-head-" + tag), body_file = dir.Path("curl-body-" + tag);
  std::vector<std::string> argv{CURL_PATH, "-sS", "--max-time", "15", "-D", head_file, "-o", body_file,
                                "-w",      "%{http_code} %{time_total}\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p("curl", argv);
  CurlAnswer a;
  // On a timeout status stays 0, and the destructor of p kills the curl still running.
  if (!p.WaitExit(20s)) {
    a.error = "curl did not finish";
    return a;
  }
  // The exit can be seen before the reader has the last line: wait for it.
  if (auto figures = p.WaitLineWhere(Stream::kOut, [](const std::string& l) { return !l.empty(); }, 5s))
    std::istringstream(*figures) >> a.status >> a.seconds;
  for (const auto& l : p.Lines(Stream::kErr)) a.error += l + "\n";
  a.headers = ReadFile(head_file);
  a.body = ReadFile(body_file);
  return a;
}

}  // namespace brindlow::itest
