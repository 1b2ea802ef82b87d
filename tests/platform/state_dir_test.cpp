// The state folder holds the platform's private keys and accounts: a folder or file
// that someone else owns or may change, a key others may read, and a file planted
// where a temporary file will go are refused or left alone, never used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "file_util.h"
#include "state_dir.h"
#include "support/temp_dir.h"

namespace brindlow::platform {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so the comparisons below with non-empty
// text fail for a missing file too. Opening follows links, which is why the planted link test also
// asks lstat what the target is.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A user and group that are not the test's own (nobody / nogroup).
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// Each case lets PrepareState make a good folder, spoils one thing in it and calls PrepareState
// again on the same path. The second call must fail, and its text must hold both the spoilt path
// and the reason.
TEST(StateFolder, WhatOthersCouldChangeOrReadIsRefusedByName) {
  struct Case {
    const char* name;
    const char* file;  // inside the folder; "" for the folder itself
    std::function<int(const char*)> spoil;
    const char* says;
    bool needs_root = false;
  };
  // The modes make one fault stand out: 0620 gives the group write but not read, so the capability
  // key must be refused for writing, while 0640 and 0604 add read alone. At 0646 others may both
  // read and write ca.crt, and the text expected is about writing.
  const std::vector<Case> cases = {
      {"folder writable by its group", "", [](const char* p) { return ::chmod(p, 0770); }, "writable by group or others"},
      {"folder writable by anyone", "", [](const char* p) { return ::chmod(p, 0757); }, "writable by group or others"},
      {"folder of another user", "", [](const char* p) { return ::chown(p, kOtherUser, kOtherGroup); },
       "owned by another user", true},
      {"CA key readable by its group", "ca.key", [](const char* p) { return ::chmod(p, 0640); },
       "readable by group or others"},
      {"server key readable by anyone", "server.key", [](const char* p) { return ::chmod(p, 0604); },
       "readable by group or others"},
      {"capability key writable by its group", "capability.key", [](const char* p) { return ::chmod(p, 0620); },
       "writable by group or others"},
      {"capability key of another user", "capability.key",
       [](const char* p) { return ::chown(p, kOtherUser, kOtherGroup); }, "owned by another user", true},
      {"accounts readable by anyone", "accounts.toml", [](const char* p) { return ::chmod(p, 0644); },
       "readable by group or others"},
      {"CA certificate writable by anyone", "ca.crt", [](const char* p) { return ::chmod(p, 0646); },
       "writable by group or others"},
      {"capability key a link to a file elsewhere", "capability.key",
       [](const char* p) {
         // The rename keeps the file's owner, mode and contents, so being a link is the only thing
         // wrong with what the path now leads to. A failed rename gives -1, which the ASSERT on
         // spoil catches.
         const std::string elsewhere = std::string(p) + ".elsewhere";
         return std::rename(p, elsewhere.c_str()) == 0 ? ::symlink(elsewhere.c_str(), p) : -1;
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    // Giving a file to another user takes root; without it chown would fail and the ASSERT on
    // spoil would end the whole test.
    if (c.needs_root && ::geteuid() != 0) {
      std::cerr << "skipped without root: " << c.name << "\n";
      continue;
    }
    test::TempDir dir;
    const std::string state = dir.Path("state");
    auto prepared = PrepareState(state);
    ASSERT_TRUE(prepared.ok()) << c.name << ": " << prepared.error().text();
    const std::string target = *c.file == '\0' ? prepared->dir : prepared->dir + "/" + c.file;
    ASSERT_EQ(c.spoil(target.c_str()), 0) << c.name;

    auto again = PrepareState(state);
    if (again.ok()) {
      ADD_FAILURE() << c.name << ": used as it was";
      continue;
    }
    const std::string text = again.error().text();
    EXPECT_NE(text.find(target), std::string::npos) << c.name << ": the path is not named: " << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << c.name << ": " << text;
  }
}

TEST(StateFolder, AFreshFolderPassesItsOwnChecks) {
  test::TempDir dir;
  // The umask is process-wide and is put back before the first assertion, since a failing ASSERT
  // returns at once and would leave it at 0 for later tests. With no bits masked, the 0700 found
  // below must come from PrepareState itself.
  const mode_t old_mask = ::umask(0);  // the widest the caller could leave it
  auto first = PrepareState(dir.Path("state"));
  ::umask(old_mask);
  ASSERT_TRUE(first.ok()) << first.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(first->dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = PrepareState(dir.Path("state"));
  EXPECT_TRUE(again.ok()) << again.error().text();
}

TEST(StateFolder, ALinkPlantedAtATemporaryNameIsNeitherFollowedNorReplaced) {
  test::TempDir dir;
  const std::string target = dir.Path("capability.key");
  const std::string victim = dir.Write("victim", "untouched\n");
  // Every name a writer could predict: with its process id, or fixed suffixes.
  const std::vector<std::string> planted = {target + ".tmp-" + std::to_string(::getpid()), target + ".tmp",
                                            target + ".new", target + "~"};
  for (const auto& p : planted) ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0) << p;

  for (int round = 0; round < 2; ++round) {  // once new, once over an existing file
    ASSERT_FALSE(WriteFileAtomically(target, "secret " + std::to_string(round) + "\n", 0600)) << round;
    EXPECT_EQ(ReadAll(victim), "untouched\n") << "written through a planted link";
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link and report the regular file behind
    // it.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the file itself is a link now";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadAll(target), "secret " + std::to_string(round) + "\n");
  }
  std::set<std::string> left;
  // Comparing the whole folder catches both faults at once: it must hold exactly the four links,
  // the target and the victim, six entries.
  for (const auto& e : fs::directory_iterator(fs::path(target).parent_path())) left.insert(e.path().string());
  std::set<std::string> want(planted.begin(), planted.end());
  want.insert(target);
  want.insert(victim);
  EXPECT_EQ(left, want) << "a temporary file was left behind, or a planted link removed";
}

}  // namespace
}  // namespace brindlow::platform
