// The platform publishing a release made with brindlow-release: the real program
// finds, fetches and verifies it through its own update path, and the platform
// serves nothing of its folder but the plain files in it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/json.h"
#include "platform_process.h"
#include "support/curl.h"
#include "support/temp_dir.h"
#include "update/platform.h"
#include "update/release_fixture.h"

namespace brindlow::platform {
namespace {

namespace fs = std::filesystem;
using test::PlatformProcess;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command: its exit status and its output (standard error joined).
std::pair<int, std::string> Shell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class PlatformReleasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(releases_);
    platform_ = std::make_unique<PlatformProcess>(
        std::vector<std::string>{"serve", "--state", dir_.Path("state"), "--releases", releases_},
        dir_.Path("platform.err"));
    auto ready = json::Parse(platform_->WaitEvent("ready"));
    ASSERT_TRUE(ready && ready->contains("releases_url")) << platform_->AllOutput();
    releases_url_ = (*ready)["releases_url"].get<std::string>();
    release_host_ = (*ready)["release_host"].get<std::string>();
    release_owner_ = (*ready)["release_owner"].get<std::string>();
    ca_file_ = (*ready)["ca_file"].get<std::string>();
    key_file_ = dir_.Write("release.pem", key_.PrivateKeyPem());
    public_key_file_ = dir_.Write("update.key", key_.PublicKeyBase64() + "\n");
    program_file_ = dir_.Write("brindlow", "#!/bin/sh\necho 'brindlow 1.4.2'\n");
    auto [rc, out] = Shell(std::string(BRINDLOW_RELEASE_TOOL) + " --key " + Quote(key_file_) + " --binary " +
                           Quote(program_file_) + " --version 1.4.2 --min-supported 1.0.0 --base-url " +
                           Quote(releases_url_) + " --out " + Quote(releases_));
    ASSERT_EQ(rc, 0) << out;
    const auto platform = update::RunningPlatform();
    manifest_name_ = "desktop-update-" + platform.os + "-" + platform.arch + ".json";
    package_name_ = "brindlow-1.4.2-" + platform.os + "-" + platform.arch + ".zip";
  }

  brindlow::test::TempDir dir_;
  std::string releases_ = dir_.Path("releases");
  std::unique_ptr<PlatformProcess> platform_;
  brindlow::test::ReleaseKey key_;
  std::string releases_url_, release_host_, release_owner_, ca_file_, key_file_, public_key_file_, program_file_;
  std::string manifest_name_, package_name_;
};

// Both ways the program can be led to the platform: the manifest address given as
// it is, and the release host and owner of the ready line (what the desktop's own
// check uses). The mirror prefix is a closed port on loopback, so that were the
// mirrors tried, nothing would leave the machine.
TEST_F(PlatformReleasesTest, TheProgramFetchesAndVerifiesThePublishedRelease) {
  struct Case {
    const char* what;
    std::string env;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"manifest address", "", " --manifest-url " + Quote(releases_url_ + "desktop-update-{os}-{arch}.json")},
      {"release host and owner",
       "BRINDLOW_UPDATE_RELEASE_HOST=" + Quote(release_host_) + " BRINDLOW_UPDATE_OWNER=" + Quote(release_owner_) +
           " BRINDLOW_UPDATE_MIRRORS=https://127.0.0.1:1/ ",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    brindlow::test::TempDir downloads;
    const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY " + c.env + BRINDLOW_PROGRAM + " --check-update" +
                            c.args + " --ca-file " + Quote(ca_file_) + " --public-key " + Quote(public_key_file_) +
                            " --current-version 1.4.1 --download " + Quote(downloads.Path(""));
    auto [rc, out] = Shell(cmd);
    ASSERT_EQ(rc, 0) << out;
    auto line = json::Parse(out);
    ASSERT_TRUE(line) << out;
    EXPECT_EQ((*line)["updated"], true) << out;
    EXPECT_EQ((*line)["version"], "1.4.2") << out;
    EXPECT_EQ((*line)["error"], "") << out;
    // The verified download is the package byte for byte.
    EXPECT_EQ(ReadFile((*line)["path"].get<std::string>()), ReadFile(releases_ + "/" + package_name_));
  }
  // A release signed by another key is refused, with the signature named.
  brindlow::test::ReleaseKey other;
  const std::string other_key = dir_.Write("other.key", other.PublicKeyBase64());
  auto [rc, out] = Shell(std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + BRINDLOW_PROGRAM +
                         " --check-update --manifest-url " + Quote(releases_url_ + "desktop-update-{os}-{arch}.json") +
                         " --ca-file " + Quote(ca_file_) + " --public-key " + Quote(other_key) +
                         " --current-version 1.4.1");
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("update signature verification failed"), std::string::npos) << out;
}

TEST_F(PlatformReleasesTest, ServesOnlyThePlainFilesOfTheFolder) {
  const std::string outside = dir_.Write("secret.txt", "not to be served");
  fs::create_symlink(outside, releases_ + "/link.json");
  fs::create_directories(releases_ + "/sub");
  std::ofstream(releases_ + "/sub/inner.json") << "{}";
  std::ofstream(releases_ + "/.hidden.json") << "{}";
  const std::string accounts = fs::relative(dir_.Path("state"), releases_).string() + "/accounts.toml";
  struct Case {
    std::string name;  // after the releases path
    std::vector<std::string> extra;
    int status;
    std::string content_type;  // when 200
  };
  const std::vector<Case> cases = {
      {manifest_name_, {}, 200, "application/json"},
      {package_name_, {}, 200, "application/octet-stream"},
      {"missing.json", {}, 404, ""},
      {"link.json", {}, 404, ""},
      {"sub/inner.json", {}, 404, ""},
      {".hidden.json", {}, 404, ""},
      {accounts, {}, 404, ""},
      {"..%2F" + accounts, {}, 404, ""},
      {manifest_name_, {"-X", "POST", "--data", "x"}, 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--cacert", ca_file_, "--path-as-is"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(releases_url_ + c.name);
    auto answer = itest::Curl(dir_, args);
    EXPECT_EQ(answer.status, c.status) << answer.error;
    if (c.status != 200) continue;
    EXPECT_EQ(answer.Header("Content-Type"), c.content_type);
    EXPECT_EQ(answer.body, ReadFile(releases_ + "/" + c.name));
  }
  EXPECT_NE(platform_->AllOutput().find("\"event\":\"ready\""), std::string::npos);
}

}  // namespace
}  // namespace brindlow::platform
