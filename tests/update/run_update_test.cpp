// The desktop's whole installation against a release server on loopback: the
// pre-flight comes before any request, refusals leave program and download
// folders as they were, and a verified release ends with the helper started.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "base/hex.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "bootstrap/config_service.h"
#include "desktop/update/apply_package.h"
#include "desktop/update/install.h"
#include "desktop/update/run_update.h"
#include "net/http/client.h"
#include "support/temp_dir.h"
#include "update/release_fixture.h"

// POSIX leaves this declaration to the program. posix_spawn below passes it on, so the child gets
// the test's environment.
extern char** environ;

namespace brindlow::desktop::update {
namespace {

namespace fs = std::filesystem;
namespace u = brindlow::update;
using test::ServiceReply;
using test::ServiceRequest;

// Gives an empty string when the file cannot be opened, so a missing file and an empty one look
// the same.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Maps each name in the folder to its bytes, so comparing two snapshots finds added, removed and
// altered files. Permissions and times are not part of it.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = ReadFile(e.path().string());
  return out;
}

// Joins a release server on loopback, a signing key and two temporary folders, one for the
// installed program and one for the download. A test publishes a release, takes Options, and calls
// Run with the program file and process to replace.
class RunDesktopUpdateTest : public ::testing::Test {
 protected:
  // The service may call Route as soon as it is built. The mutex and the map are declared before
  // it, so they exist by then and are destroyed after it.
  RunDesktopUpdateTest() : service_([this](const ServiceRequest& r) { return Route(r); }) {}

  ServiceReply Route(const ServiceRequest& r) {
    std::lock_guard lock(mu_);
    auto it = files_.find(r.target.substr(0, r.target.find('?')));
    return it == files_.end() ? ServiceReply{ServiceReply::kAnswer, 404, {}, ""}
                              : ServiceReply{ServiceReply::kAnswer, 200, {}, it->second};
  }

  // Publishes `program` as release 1.4.2; `served` replaces the package bytes on the wire.
  void Publish(const std::string& program, const std::string* served = nullptr) {
    // The package comes first because the manifest states its size and digest, and signing comes
    // last because it covers both. With `served` the manifest still describes the real package, so
    // the client receives bytes that do not match what was signed.
    const std::string package = test::ZipArchive({{"Brindlow/brindlow", program}});
    u::Manifest m;
    m.UpdateAvailable = true;
    m.Version = "1.4.2";
    m.OS = "linux";
    m.Arch = "amd64";
    m.DownloadURL = service_.origin() + "/dl/brindlow-1.4.2-linux-amd64.zip";
    m.FileSize = static_cast<std::int64_t>(package.size());
    m.SHA256 = Sha256Hex(package);
    m.MinSupportedVersion = "1.0.0";
    // Both files change under one lock, so a request cannot meet a new manifest beside an old
    // package.
    std::lock_guard lock(mu_);
    files_["/dl/desktop-update-linux-amd64.json"] = test::ManifestText(key_.Signed(m));
    files_["/dl/brindlow-1.4.2-linux-amd64.zip"] = served ? *served : package;
  }

  u::Options Options() {
    u::Options o;
    o.ManifestURL = service_.origin() + "/dl/desktop-update-{os}-{arch}.json";
    // One step below the published 1.4.2, so by default there is an update to install.
    o.CurrentVersion = "1.4.1";
    o.OS = "linux";
    o.Arch = "amd64";
    o.PublicKey = key_.PublicKey();
    // The service's own CA certificate is handed to the client, so HTTPS verification works on
    // loopback.
    o.HTTPClient = u::HTTPClient{*net::http::LoadPemFile(service_.ca_file()), std::string(), {}};
    // Names under .invalid never resolve, and the mirror list is empty, so the loopback addresses
    // are tried as they stand.
    o.Sources = u::ReleaseSources{"release.invalid", "o", {}};
    // The download lives in its own folder, which lets a test check for leftovers by asking
    // whether that folder is empty.
    o.DownloadPath = cache_.Path(".brindlow-desktop-download");
    return o;
  }

  Error Run(u::Options o, const InstallTarget& target) {
    // The list then holds the lines of this run only, even when a test runs several updates.
    progress_.clear();
    return RunDesktopUpdate(nullptr, runtime_.executor(), std::move(o), target,
                            [this](const std::string& line) { progress_.push_back(line); },
                            [](const std::string& v) { return "v" + v; });
  }

  NetRuntime runtime_;
  test::ReleaseKey key_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  test::ConfigService service_;
  test::TempDir program_dir_, cache_;
  std::vector<std::string> progress_;
};

// Each row stops the update at a later stage: before any request, after the manifest, after the
// download, and after unpacking starts. The same three checks follow each time: whether a request
// was made, that the program folder is unchanged, and that no download remains.
TEST_F(RunDesktopUpdateTest, RefusalsChangeNothing) {
  const std::string program = program_dir_.Path("brindlow");
  std::ofstream(program) << "installed 1.4.1";
  const std::string tampered = "PK not the package";
  struct Case {
    const char* what;
    std::function<void()> publish;
    std::string executable;
    std::string current = "1.4.1";
    std::string error;  // exact, or a prefix ending in "..."
    // False only for the row that must fail before the network is used.
    bool requested = true;
  };
  // No file can be created directly in /proc, even by root, so the first row does not depend on
  // who runs the tests.
  const std::vector<Case> cases = {
      {"program folder not writable", [&] { Publish("new"); }, "/proc/brindlow", "1.4.1",
       "当前程序所在目录不可写，无法自动替换；请把 Brindlow 移到有写入权限的目录（如用户目录）后重试", false},
      {"already the newest", [&] { Publish("new"); }, program, "1.4.2", "当前已是最新版本"},
      {"altered package", [&] { Publish("new", &tampered); }, program, "1.4.1",
       "all update download endpoints failed: ..."},
      {"release without the program", [&] {
         // Replaces the package and then signs a manifest with the new size and digest.
         // Verification passes, and the refusal comes from the missing name: the archive holds
         // Brindlow.exe where the Linux program is expected.
         Publish("new");
         const std::string other = test::ZipArchive({{"Brindlow/Brindlow.exe", "new"}});
         u::Manifest m;
         ASSERT_FALSE(u::DecodeManifest(files_["/dl/desktop-update-linux-amd64.json"], m));
         m.FileSize = static_cast<std::int64_t>(other.size());
         m.SHA256 = Sha256Hex(other);
         files_["/dl/desktop-update-linux-amd64.json"] = test::ManifestText(key_.Signed(m));
         files_["/dl/brindlow-1.4.2-linux-amd64.zip"] = other;
       },
       program, "1.4.1", "更新包缺少桌面主程序"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.publish();
    const auto before = Snapshot(program_dir_.Path(""));
    // The service counts across all rows, so only growth during this run tells whether a request
    // was made.
    const std::size_t requests = service_.Requests().size();
    u::Options o = Options();
    o.CurrentVersion = c.current;
    Error err = Run(o, InstallTarget{c.executable, ::getpid()});
    if (c.error.ends_with("...")) {
      // Cuts the three dots off and compares the rest as a prefix, because the full message goes
      // on with details of the failed endpoint.
      EXPECT_TRUE(err.text().starts_with(c.error.substr(0, c.error.size() - 3))) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
    EXPECT_EQ(service_.Requests().size() > requests, c.requested);
    EXPECT_EQ(Snapshot(program_dir_.Path("")), before);
    // Also holds for the altered package, which was fetched before it was refused.
    EXPECT_TRUE(fs::is_empty(cache_.Path("")));
  }
}

#ifdef BRINDLOW_PROGRAM
TEST_F(RunDesktopUpdateTest, InstallsAndRestarts) {
  const std::string program = program_dir_.Path("brindlow");
  fs::copy_file(BRINDLOW_PROGRAM, program);
  const std::string marker = program_dir_.Path("started");
  // The new program is a script that writes to a temporary name and then renames it. The marker
  // therefore appears only once its content is complete, and the waiting loop cannot read half a
  // file.
  const std::string new_program = "#!/bin/sh\necho 1.4.2 > " + marker + ".tmp\nmv " + marker + ".tmp " + marker + "\n";
  Publish(new_program);

  pid_t old_pid = 0;
  // posix_spawn takes pointers to changeable characters, so the arguments are arrays and not
  // string literals. The 30 seconds limit how long the process stays if the test stops early.
  char arg0[] = "/bin/sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&old_pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // The sleeping process stands in for the running old program, so the test can end it without
  // ending itself.
  Error err = Run(Options(), InstallTarget{program, old_pid});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(progress_, (std::vector<std::string>{"正在检查更新清单…", "正在下载并校验新版本 v1.4.2（5 镜像 + 官方源站）…",
                                                 "下载完成，正在安装更新（应用将自动重启）…"}));
  EXPECT_TRUE(fs::is_empty(cache_.Path("")));  // the package is gone once unpacked
  ::kill(old_pid, SIGTERM);
  ::waitpid(old_pid, nullptr, 0);
  // Waits up to 200 times 50 ms, which is 10 seconds. The old process has been reaped by now;
  // without that its pid would stay in use and the process would still seem to exist.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadFile(marker), "1.4.2\n");
  EXPECT_EQ(ReadFile(program), new_program);
  // The copy of the replaced program must be gone too, not only the program renewed.
  EXPECT_FALSE(fs::exists(program + ".old"));
}
#endif

// A package installed from disk must come with its signed manifest and match it.
TEST(ApplyLocalPackage, OnlyASignedMatchingNewerPackage) {
  test::ReleaseKey key, other_key;
  // The helper copy is started for real: a program that ends at once.
  const std::string program_bytes = ReadFile("/bin/true");
  const std::string package_bytes = test::ZipArchive({{"Brindlow/brindlow", "the new program"}});
  // Takes the bytes to describe apart from the package on disk, so a row can pair a genuine
  // manifest with a different package.
  auto manifest_for = [&](const std::string& bytes, const std::string& version, const test::ReleaseKey& k) {
    u::Manifest m;
    m.UpdateAvailable = true;
    m.Version = version;
    m.OS = "linux";
    m.Arch = "amd64";
    m.DownloadURL = "https://releases.example/brindlow.zip";
    m.FileSize = static_cast<std::int64_t>(bytes.size());
    m.SHA256 = Sha256Hex(bytes);
    m.MinSupportedVersion = "1.0.0";
    return test::ManifestText(k.Signed(m));
  };
  std::string longer = package_bytes + "x";
  std::string flipped = package_bytes;
  // Flips one bit in the middle. The size still matches, so this case gets past the size check and
  // must be caught by the digest, while `longer` already fails on size.
  flipped[flipped.size() / 2] ^= 1;
  struct Case {
    const char* what;
    std::string package;
    std::string manifest;  // empty: none on disk
    std::string error;     // exact, or a prefix ending in "..."
  };
  // The altered manifest is changed as text after signing, so it keeps a signature made for
  // mandatory false. In the same-version row everything is signed and matching, and only the
  // comparison with the installed 1.4.1 refuses it.
  const std::vector<Case> cases = {
      {"signed and matching", package_bytes, manifest_for(package_bytes, "1.4.2", key), ""},
      {"altered package", flipped, manifest_for(package_bytes, "1.4.2", key), "update SHA-256 mismatch"},
      {"one byte longer", longer, manifest_for(package_bytes, "1.4.2", key),
       "update download size mismatch or too large"},
      {"signed by another key", package_bytes, manifest_for(package_bytes, "1.4.2", other_key),
       "update signature verification failed"},
      {"altered manifest", package_bytes,
       ReplaceAll(manifest_for(package_bytes, "1.4.2", key), "\"mandatory\":false", "\"mandatory\":true"),
       "update signature verification failed"},
      {"same version", package_bytes, manifest_for(package_bytes, "1.4.1", key),
       "update is not newer than the installed version"},
      {"no manifest", package_bytes, "", "open ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir program_dir, download;
    const std::string program = program_dir.Path("brindlow");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the file is used. It is then made executable because a copy of it gets started.
    std::ofstream(program) << program_bytes;
    ::chmod(program.c_str(), 0755);
    const std::string package = download.Write("brindlow-1.4.2-linux-amd64.zip", c.package);
    if (!c.manifest.empty()) download.Write("desktop-update-linux-amd64.json", c.manifest);
    const auto before = Snapshot(program_dir.Path(""));
    u::Options o;
    o.CurrentVersion = "1.4.1";
    o.OS = "linux";
    o.Arch = "amd64";
    o.PublicKey = key.PublicKey();
    o.Sources = u::ReleaseSources{"release.invalid", "o", {}};
    // The empty second argument names no manifest, so the path is worked out from the package and
    // the platform. It must lead to the file written beside the package above, and in the last row
    // opening it fails.
    Error err = ApplyLocalPackage(package, ApplyManifestPath(package, "", o), o, InstallTarget{program, ::getpid()});
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(err.text().starts_with(c.error.substr(0, c.error.size() - 3))) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
    if (!c.error.empty()) {
      EXPECT_EQ(Snapshot(program_dir.Path("")), before);
      continue;
    }
    // Unpacked beside the program, with the helper copy that was started.
    auto after = Snapshot(program_dir.Path(""));
    // Three files: the installed program, the helper copy of it and the unpacked new program.
    EXPECT_EQ(after.size(), 3u);
    // EXPECT_TRUE keeps the program's binary content out of a failure message.
    EXPECT_TRUE(after[kHelperName] == program_bytes);
    bool unpacked = false;
    // The unpacked file's name is not fixed here, so it is looked for by its content.
    for (const auto& [name, bytes] : after) unpacked = unpacked || bytes == "the new program";
    EXPECT_TRUE(unpacked);
  }
}

#ifdef BRINDLOW_PROGRAM
// The real program in apply-package mode refuses a package its built-in key did not
// sign (this build carries no key at all) and changes nothing.
TEST(ApplyLocalPackage, RealProgramRefusesWhatItCannotVerify) {
  test::TempDir program_dir, download;
  const std::string program = program_dir.Path("brindlow");
  fs::copy_file(BRINDLOW_PROGRAM, program);
  // A well-formed package with the expected program name but no manifest beside it, so its layout
  // gives no reason for the refusal.
  const std::string package =
      download.Write("brindlow-1.4.2-linux-amd64.zip", test::ZipArchive({{"Brindlow/brindlow", "#!/bin/sh\n"}}));
  const auto before = Snapshot(program_dir.Path(""));
  // The variable switches the program to applying a package. The display variables are removed so
  // that the run cannot depend on a window system.
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY BRINDLOW_DESKTOP_APPLY_ZIP=" + package + " " + program +
                          " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  // Only the prefix is checked, as the reason after it depends on which check refuses first.
  EXPECT_TRUE(out.starts_with("APPLY-FAILED: ")) << out;
  EXPECT_TRUE(Snapshot(program_dir.Path("")) == before) << "the program folder changed";
}
#endif

}  // namespace
}  // namespace brindlow::desktop::update
