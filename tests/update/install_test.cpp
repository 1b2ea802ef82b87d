// Installing a desktop release: the helper waits for the old process, swaps the
// files (or rolls back) and restarts the program with a clean environment; every
// refusal leaves the program folder as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "desktop/update/install.h"
#include "support/temp_dir.h"
#include "update/release_fixture.h"

extern char** environ;

namespace brindlow::desktop::update {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0755);
  return path;
}

// A program that records its arguments' absence and its environment in `marker`.
std::string MarkerScript(const std::string& marker, const std::string& name) {
  return "#!/bin/sh\necho " + name + " > " + marker + ".tmp\nenv >> " + marker + ".tmp\nmv " + marker + ".tmp " +
         marker + "\n";
}

// Waits (bounded) for a file to appear.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(path);
}

// The contents of every file in a folder, by name.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] = e.is_regular_file() ? ReadFile(e.path().string()) : "<not a file>";
  }
  return out;
}

// Writes a ZIP package holding `entries` to `path`; returns the path.
std::string Zip(const std::string& path, const std::vector<test::PackageEntry>& entries) {
  std::ofstream(path, std::ios::binary) << test::ZipArchive(entries);
  return path;
}

// A process id that is certainly not running: a child already reaped.
pid_t EndedPid() {
  pid_t pid = 0;
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return 0;
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class HelperEnv {
 public:
  HelperEnv() { ::setenv(kHelperEnv, "1", 1); }
  ~HelperEnv() { ::unsetenv(kHelperEnv); }
};

TEST(UpdateHelper, MalformedCallsChangeNothing) {
  test::TempDir dir;
  const std::string target = WriteExecutable(dir.Path("brindlow"), "old");
  const std::string fresh = WriteExecutable(dir.Path(".brindlow-desktop-update-x"), "new");
  test::TempDir elsewhere;
  const std::string far = WriteExecutable(elsewhere.Path("new"), "far");
  const auto before = Snapshot(dir.Path(""));
  HelperEnv helper;
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"relative target", {"brindlow", fresh, "1"}},
      {"process id 0", {target, fresh, "0"}},
      {"negative process id", {target, fresh, "-5"}},
      {"process id with letters", {target, fresh, "12x"}},
      {"process id too large", {target, fresh, "99999999999"}},
      {"new file in another folder", {target, far, "1"}},
      {"new file is the target", {target, target, "1"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(maybeRunUpdateHelper(c.args)) << c.what;  // the process ends at once
    EXPECT_EQ(Snapshot(dir.Path("")), before) << c.what;
  }
  ::setenv(kHelperEnv, "yes", 1);
  EXPECT_FALSE(maybeRunUpdateHelper({target, fresh, "1"}));  // not a helper run: a normal start
  ::setenv(kHelperEnv, "1", 1);
  EXPECT_FALSE(maybeRunUpdateHelper({target, fresh}));
  EXPECT_EQ(Snapshot(dir.Path("")), before);
}

TEST(UpdateHelper, SwapOrRollBack) {
  struct Case {
    const char* what;
    bool old_is_busy;     // a folder stands where the ".old" file would go
    bool fresh_missing;   // the new file vanished before the swap
    std::string relaunched;  // which program was started
  };
  const std::vector<Case> cases = {
      {"swapped", false, false, "new"},
      {"old name busy for every attempt: nothing moves", true, false, "old"},
      {"new file cannot be put in place: the old one is put back", false, true, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string marker = dir.Path("started");
    const std::string target = WriteExecutable(dir.Path("brindlow"), MarkerScript(marker, "old"));
    const std::string fresh = dir.Path(".brindlow-desktop-update-x");
    if (!c.fresh_missing) WriteExecutable(fresh, MarkerScript(marker, "new"));
    if (c.old_is_busy) {
      fs::create_directories(dir.Path("brindlow.old/inside"));
    } else {
      WriteExecutable(dir.Path("brindlow.old"), "stale");  // from an earlier update
    }
    ::setenv(kApplyZipEnv, "/some/package.zip", 1);
    {
      HelperEnv helper;
      EXPECT_TRUE(maybeRunUpdateHelper({target, fresh, std::to_string(EndedPid())}));
    }
    ::unsetenv(kApplyZipEnv);
    ASSERT_TRUE(WaitForFile(marker));
    const std::string started = ReadFile(marker);
    EXPECT_TRUE(started.starts_with(c.relaunched + "\n")) << started;
    EXPECT_EQ(started.find(std::string(kHelperEnv) + "="), std::string::npos);
    EXPECT_EQ(started.find(std::string(kApplyZipEnv) + "="), std::string::npos);
    EXPECT_EQ(ReadFile(target), MarkerScript(marker, c.relaunched));
    EXPECT_EQ(fs::exists(dir.Path("brindlow.old")), c.old_is_busy);
    EXPECT_EQ(fs::exists(fresh), c.old_is_busy);  // stays when nothing could move
  }
}

TEST(ApplyDesktopUpdate, RefusalsLeaveTheFolderAsItWas) {
  test::TempDir packages;
  struct Case {
    const char* what;
    std::string package;  // path
    std::string error;    // exact, or a prefix ending in "..."
  };
  const std::string exe = "#!/bin/sh\n";
  const std::vector<Case> cases = {
      {"no such entry", Zip(packages.Path("a.zip"), {{"Brindlow/Brindlow.exe", exe}, {"brindlow", exe}}),
       "更新包缺少桌面主程序"},
      {"entry is a link", Zip(packages.Path("b.zip"), {{"Brindlow/brindlow", "", test::PackageEntry::kSymlink, "/bin/sh"}}),
       "读取更新包失败: entry is not a regular file"},
      {"not a zip", packages.Write("c.zip", "just text"), "打开更新包失败: ..."},
      {"missing package", packages.Path("none.zip"), "打开更新包失败: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string program = WriteExecutable(dir.Path("brindlow"), "installed");
    const auto before = Snapshot(dir.Path(""));
    Error err = applyDesktopUpdate(c.package, program, EndedPid());
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(err.text().starts_with(c.error.substr(0, c.error.size() - 3))) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
    EXPECT_EQ(Snapshot(dir.Path("")), before);
  }
}

TEST(DesktopUpdatePreflight, FolderWithoutWriteAccess) {
  test::TempDir dir;
  EXPECT_FALSE(desktopUpdatePreflight(dir.Path("brindlow")));
  EXPECT_TRUE(fs::is_empty(dir.Path("")));  // the probe file is gone
  // Even root cannot create files in /proc.
  EXPECT_EQ(desktopUpdatePreflight("/proc/brindlow").text(),
            "当前程序所在目录不可写，无法自动替换；请把 Brindlow 移到有写入权限的目录（如用户目录）后重试");
}

TEST(DesktopUpdate, CacheFolder) {
  test::TempDir dir;
  const char* saved = std::getenv("XDG_CACHE_HOME");
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_CACHE_HOME", dir.Path("cache").c_str(), 1);
  const std::string folder = desktopUserCacheDir();
  EXPECT_EQ(folder, dir.Path("cache/Brindlow"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(desktopUpdateDestination(), folder + "/.brindlow-desktop-download");
  if (saved) ::setenv("XDG_CACHE_HOME", saved_value.c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
}

#ifdef BRINDLOW_PROGRAM
// The real program, copied into a folder of its own as the installed 1.4.1, is
// updated from a package: the helper (a copy of it) waits for the old process,
// swaps the files and starts the new program with a clean environment.
TEST(DesktopUpdate, RealProgramUpdatesItself) {
  test::TempDir dir;
  const std::string program = dir.Path("brindlow");
  fs::copy_file(BRINDLOW_PROGRAM, program);
  const std::string marker = dir.Path("started");
  const std::string new_program = MarkerScript(marker, "1.4.2");
  test::TempDir packages;
  const std::string package = Zip(packages.Path("brindlow-1.4.2-linux-amd64.zip"), {{"Brindlow/brindlow", new_program}});

  // The "old process": alive until we let it go.
  pid_t old_pid = 0;
  char arg0[] = "/bin/sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&old_pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  ::setenv(kApplyZipEnv, package.c_str(), 1);
  Error err = applyDesktopUpdate(package, program, old_pid);
  ::unsetenv(kApplyZipEnv);
  ASSERT_FALSE(err) << err.text();

  // While the old process lives, nothing is swapped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ReadFile(program) == ReadFile(BRINDLOW_PROGRAM)) << "the program was replaced too early";
  EXPECT_FALSE(fs::exists(marker));
  ::kill(old_pid, SIGTERM);
  ::waitpid(old_pid, nullptr, 0);

  ASSERT_TRUE(WaitForFile(marker));
  const std::string started = ReadFile(marker);
  EXPECT_TRUE(started.starts_with("1.4.2\n")) << started;
  EXPECT_EQ(started.find(std::string(kHelperEnv) + "="), std::string::npos) << started;
  EXPECT_EQ(started.find(std::string(kApplyZipEnv) + "="), std::string::npos) << started;
  EXPECT_EQ(ReadFile(program), new_program);
  auto files = Snapshot(dir.Path(""));
  files.erase("started");
  EXPECT_EQ(files.size(), 2u);  // the program and the helper copy; no ".old", no leftovers
  EXPECT_TRUE(files.contains("brindlow"));
  EXPECT_TRUE(files.contains(kHelperName));
}
#endif

}  // namespace
}  // namespace brindlow::desktop::update
