// The release tool's output checked by tools we did not write (openssl), then
// found, fetched and verified by the operator's check command.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "base/hex.h"
#include "base/strings.h"
#include "bootstrap/config_service.h"
#include "net/proxy/base64.h"
#include "support/temp_dir.h"
#include "update/check_command.h"
#include "update/release_fixture.h"
#include "version/client_version.h"

namespace brindlow::update {
namespace {

using test::ServiceReply;
using test::ServiceRequest;

// A file that cannot be opened gives an empty string, not an error, so callers notice it only when
// they compare the content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a shell command; its exit status and standard output (standard error joined).
std::pair<int, std::string> Shell(const std::string& cmd) {
  // In a pipeline the added redirection belongs to the last command only, and so does the exit
  // status. For "openssl ... | base64 -w0" an openssl failure therefore shows up as missing
  // output, not as a nonzero status.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  const int status = ::pclose(p);
  // A command ended by a signal has no exit status and gives -1, so a crash cannot pass for an
  // ordinary exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The one entry of a ZIP: its name and data.
std::pair<std::string, std::string> ZipEntry(const std::string& path) {
  // The unique_ptr frees the reader on the early returns too. Those give an empty name and empty
  // data, which match no expected entry.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) return {};
  archive_entry* e = nullptr;
  if (archive_read_next_header(a.get(), &e) != ARCHIVE_OK) return {};
  // The name is copied now because the reader reuses its entry when the next header is read.
  std::pair<std::string, std::string> out{archive_entry_pathname(e), std::string()};
  char buf[8192];
  while (true) {
    const la_ssize_t n = archive_read_data(a.get(), buf, sizeof(buf));
    // Zero is the end of the entry and a negative value is a read error. Both end the loop with
    // the bytes read so far, so damaged data shows up in the caller's comparison.
    if (n <= 0) break;
    out.second.append(buf, static_cast<std::size_t>(n));
  }
  // A second entry changes the returned name, so one comparison of the pair also proves that the
  // package holds a single entry.
  if (archive_read_next_header(a.get(), &e) != ARCHIVE_EOF) out.first += " (and more entries)";
  return out;
}

// Runs the release tool as a separate process with keys made by the openssl command. The tool
// therefore has to read a key file, and write signatures, in forms that another program shares.
class ReleaseToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves only this function. A derived SetUp goes on running after it and has to ask
    // IsSkipped itself.
    if (Shell("openssl version").first != 0) GTEST_SKIP() << "openssl is not installed";
    key_ = dir_.Path("release.pem");
    pub_ = dir_.Path("release.pub.pem");
    ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out " + key_).first, 0);
    ASSERT_EQ(Shell("openssl pkey -in " + key_ + " -pubout -out " + pub_).first, 0);
    // The raw key is the last 32 bytes of the DER public key.
    auto [rc, der_b64] = Shell("openssl pkey -pubin -in " + pub_ + " -outform DER | base64 -w0");
    ASSERT_EQ(rc, 0);
    auto der = net::proxy::DecodeBase64(TrimSpace(der_b64));
    // The DER form of an Ed25519 public key is 44 bytes: a 12-byte header and the 32 key bytes.
    // substr(12) therefore leaves exactly the raw key, and the size check guards that cut.
    ASSERT_TRUE(der && der->size() == 44);
    // The blanks and the line break around the Base64 mean that the check command passes these
    // tests only if it trims the key file.
    raw_key_file_ = dir_.Write("update.key", "  " + net::proxy::EncodeBase64(der->substr(12)) + "\n");
    // The literal is split after \x7f because E is a hex digit, and an unbroken \x7fE would be
    // read as one escape.
    program_ = "\x7f" "ELF pretend program 1.4.2\n";
    program_file_ = dir_.Write("brindlow", program_);
  }

  // Runs the tool with the usual arguments, some replaced or added.
  std::pair<int, std::string> Release(std::map<std::string, std::string> set = {}) {
    std::map<std::string, std::string> args = {{"--key", key_},          {"--binary", program_file_},
                                               {"--version", "1.4.2"},   {"--os", "linux"},
                                               {"--arch", "amd64"},      {"--base-url", base_url_},
                                               {"--out", dir_.Path("dist")}};
    // A given flag replaces the usual value or adds a new flag. {"--version", "1.4"} replaces
    // 1.4.2, while {"--mandatory", ""} adds a flag that is written without a value.
    for (auto& [k, v] : set) args[k] = v;
    std::string cmd = BRINDLOW_RELEASE_TOOL;
    // Values stand in single quotes for the shell, so a value must not contain one. The map orders
    // the flags by name, so the order in the list above has no effect.
    for (const auto& [k, v] : args) cmd += " " + k + (v.empty() ? "" : " '" + v + "'");
    return Shell(cmd);
  }

  test::TempDir dir_;
  std::string key_, pub_, raw_key_file_, program_, program_file_;
  // The derived fixture replaces this with its own service's address before it calls Release,
  // since the address becomes part of the signed manifest.
  std::string base_url_ = "https://releases.example/dl/";
};

TEST_F(ReleaseToolTest, SignedManifestVerifiesWithOpenssl) {
  auto [rc, out] = Release({{"--mandatory", ""}});
  ASSERT_EQ(rc, 0) << out;
  const std::string manifest_path = dir_.Path("dist/desktop-update-linux-amd64.json");
  const std::string package_path = dir_.Path("dist/brindlow-1.4.2-linux-amd64.zip");
  const std::string manifest = ReadFile(manifest_path);
  const std::string package = ReadFile(package_path);

  // The signed bytes: the published text with the signature's value emptied.
  const std::string marker = "\"signature\":\"";
  const std::size_t at = manifest.find(marker);
  ASSERT_NE(at, std::string::npos) << manifest;
  // Base64 contains no quote, so the next quote after the marker closes the signature.
  const std::size_t end = manifest.find('"', at + marker.size());
  const auto signature = net::proxy::DecodeBase64(manifest.substr(at + marker.size(), end - at - marker.size()));
  ASSERT_TRUE(signature);
  ASSERT_EQ(signature->size(), 64u);
  // Joins everything up to the signature's opening quote with everything from its closing quote
  // on, so "signature":"abc" becomes "signature":"" and no other byte moves.
  const std::string signed_bytes = manifest.substr(0, at + marker.size()) + manifest.substr(end);
  // Pins the member order and the spelling, because the signature covers the text and not only its
  // values. The minimum version equals the release version here since no --min-supported was
  // given.
  EXPECT_EQ(signed_bytes,
            R"({"updateAvailable":true,"version":"1.4.2","os":"linux","arch":"amd64",)"
            R"("downloadUrl":"https://releases.example/dl/brindlow-1.4.2-linux-amd64.zip","fileSize":)" +
                std::to_string(package.size()) + R"(,"sha256":")" + Sha256Hex(package) +
                R"(","signature":"","mandatory":true,"minSupportedVersion":"1.4.2"})");
  const std::string sig_file = dir_.Write("manifest.sig", *signature);
  // With -rawin openssl takes the message itself instead of a digest of it, as Ed25519 needs.
  const std::string verify = "openssl pkeyutl -verify -rawin -pubin -inkey " + pub_ + " -sigfile " + sig_file + " -in ";
  auto good = Shell(verify + dir_.Write("signed.bin", signed_bytes));
  EXPECT_EQ(good.first, 0) << good.second;
  EXPECT_NE(good.second.find("Signature Verified Successfully"), std::string::npos) << good.second;
  // The same check refuses one changed byte, so the success above means something.
  std::string altered = signed_bytes;
  // The first 1.4.2 becomes 2.4.2, so the length stays the same and only the content differs.
  altered[altered.find("1.4.2")] = '2';
  EXPECT_NE(Shell(verify + dir_.Write("altered.bin", altered)).first, 0);

  EXPECT_EQ(ZipEntry(package_path), (std::pair<std::string, std::string>{"Brindlow/brindlow", program_}));
}

// Each case changes one argument of a call that otherwise succeeds, so the refusal can be put down
// to that argument. The message is checked as well, since a nonzero status alone could have
// another cause.
TEST_F(ReleaseToolTest, RefusesBadInput) {
  // A well-formed private key of another type, so the tool gets past reading the PEM and has to
  // refuse the key's kind.
  const std::string rsa = dir_.Path("rsa.pem");
  ASSERT_EQ(Shell("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out " + rsa).first, 0);
  struct Case {
    std::string flag, value, says;
  };
  for (const Case& c : {Case{"--key", rsa, "is not an Ed25519 key"},
                        Case{"--base-url", "http://plain.example/", "update endpoint must use HTTPS"},
                        Case{"--version", "1.4", "invalid version 1.4"},
                        Case{"--min-supported", "2.0.0", "update manifest minimum version exceeds release version"}}) {
    auto [rc, out] = Release({{c.flag, c.value}});
    EXPECT_NE(rc, 0) << c.flag;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.flag << ": " << out;
  }
  // All the cases write to the same output folder, so one look after the loop shows that none of
  // them left a manifest behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("dist/desktop-update-linux-amd64.json")));
}

// Serves the tool's real output over loopback HTTPS and runs the check command against it in this
// process. SetUp has a fixed order: the service must be running before its address is known, the
// tool signs that address into the manifest, and only then are there files to serve.
class CheckCommandTest : public ReleaseToolTest {
 protected:
  void SetUp() override {
    ReleaseToolTest::SetUp();
    if (IsSkipped()) return;
    service_ = std::make_unique<test::ConfigService>([this](const ServiceRequest& r) {
      // Drops the query. Without a question mark find returns npos, and substr then keeps the
      // whole target.
      const std::string path = r.target.substr(0, r.target.find('?'));
      std::lock_guard lock(mu_);
      auto it = files_.find(path);
      return it == files_.end() ? ServiceReply{ServiceReply::kAnswer, 404, {}, ""}
                                : ServiceReply{ServiceReply::kAnswer, 200, {}, it->second};
    });
    base_url_ = service_->origin() + "/dl/";
    auto [rc, out] = Release();
    ASSERT_EQ(rc, 0) << out;
    std::lock_guard lock(mu_);
    files_["/dl/desktop-update-linux-amd64.json"] = ReadFile(dir_.Path("dist/desktop-update-linux-amd64.json"));
    files_["/dl/brindlow-1.4.2-linux-amd64.zip"] = ReadFile(dir_.Path("dist/brindlow-1.4.2-linux-amd64.zip"));
  }

  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--check-update", "--manifest-url", base_url_ + "desktop-update-{os}-{arch}.json",
                                     "--ca-file", service_->ca_file(), "--public-key", raw_key_file_};
    // The extra arguments come last, so a second --public-key takes the place of the usual one.
    // The wrong-key and short-key cases depend on that.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::pair<int, std::string> Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int rc = RunCheckUpdateCommand(args, out, err);
    // Both streams are joined, so an exact comparison also fails on stray text written to the
    // error stream.
    return {rc, out.str() + err.str()};
  }

  std::mutex mu_;
  std::map<std::string, std::string> files_;
  // Declared after the mutex and the map, so it is destroyed before them. Its handler uses both.
  std::unique_ptr<test::ConfigService> service_;
};

TEST_F(CheckCommandTest, OneJsonLine) {
  test::TempDir downloads;
  // These 44 characters decode to 32 bytes, so the key has the right length and the failure comes
  // from the signature check, not from reading the key.
  const std::string other_key = dir_.Write("other.key", std::string(43, 'A') + "=");
  // One byte short of an Ed25519 key, so the command reports the key itself as invalid.
  const std::string short_key = dir_.Write("short.key", net::proxy::EncodeBase64(std::string(31, 'k')));
  // Keeps the port, because the error message names the endpoint as host and port.
  const std::string host = service_->origin().substr(std::string("https://").size());
  struct Case {
    std::vector<std::string> extra;
    int rc;
    std::string line;
  };
  // Having nothing newer is a success with exit status 0, and a failed check gives 1. Both still
  // print the full JSON line, so a caller can read the result in one way.
  const std::vector<Case> cases = {
      {{"--current-version", "1.4.1"}, 0,
       R"({"updated":true,"version":"1.4.2","mandatory":false,"path":"","error":""})"},
      {{"--current-version", "v1.4.2"}, 0, R"({"updated":false,"version":"","mandatory":false,"path":"","error":""})"},
      {{"--current-version", "1.4.1", "--public-key", other_key}, 1,
       R"({"updated":false,"version":"","mandatory":false,"path":"","error":"all update manifest endpoints failed: )" +
           host + R"(: update signature verification failed"})"},
      {{"--public-key", short_key}, 1,
       R"({"updated":false,"version":"","mandatory":false,"path":"","error":"update public key is invalid"})"},
  };
  for (const auto& c : cases) {
    auto [rc, out] = Run(Args(c.extra));
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_EQ(out, c.line + "\n");
  }
  // A wrong command line has its own status, 2, apart from the 1 of a failed check.
  EXPECT_EQ(Run({"--check-update", "--bogus"}).first, 2);

  // --download fetches and verifies the package, installs nothing.
  auto [rc, out] = Run(Args({"--current-version", "1.4.1", "--download", downloads.Path("")}));
  ASSERT_EQ(rc, 0) << out;
  const std::string head = R"({"updated":true,"version":"1.4.2","mandatory":false,"path":")";
  ASSERT_TRUE(out.starts_with(head)) << out;
  // Takes the text from the end of the known head up to the next quote, which is the path of the
  // downloaded file.
  const std::string path = out.substr(head.size(), out.find('"', head.size()) - head.size());
  EXPECT_EQ(ReadFile(path), files_["/dl/brindlow-1.4.2-linux-amd64.zip"]);
  // The folder must hold the reported file and nothing else, so a leftover partial download would
  // fail here.
  EXPECT_EQ(test::FolderListing(downloads.Path("")),
            std::vector<std::string>{std::filesystem::path(path).filename().string()});
}

#ifdef BRINDLOW_PROGRAM
// The same through the real program: it prints the line and opens no window.
TEST_F(CheckCommandTest, RealProgram) {
  // Without the two display variables the program has no window system to reach, so it must answer
  // before it needs one.
  std::string cmd = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + BRINDLOW_PROGRAM;
  for (const auto& a : Args({"--current-version", "1.4.1"})) cmd += " '" + a + "'";
  auto [rc, out] = Shell(cmd);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, R"({"updated":true,"version":"1.4.2","mandatory":false,"path":"","error":""})" "\n");
}

TEST(RealProgramVersion, VersionFlagPrintsTheVersionWithoutAWindow) {
  auto [rc, out] = Shell(std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + BRINDLOW_PROGRAM + " --version");
  EXPECT_EQ(rc, 0) << out;
  // The expected number comes from the function linked into this test, so a version change needs
  // no edit here.
  EXPECT_EQ(out, std::string("brindlow ") + std::string(brindlow::ClientVersion()) + "\n");
}
#endif

}  // namespace
}  // namespace brindlow::update
