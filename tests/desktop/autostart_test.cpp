// The start-at-login entry: where it goes, what it says (desktop-file-validate reads it
// as a desktop would), and that turning it off removes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/autostart.h"
#include "support/temp_dir.h"

namespace brindlow::desktop {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Autostart : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::setenv("XDG_CONFIG_HOME", dir_.Path("config").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  test::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(Autostart, OnWritesAValidEntryThatStartsTheProgramHiddenAndOffRemovesIt) {
  const auto path = AutostartEntryPath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value(), dir_.Path("config") + "/autostart/com.pelnore.Brindlow.desktop");
  EXPECT_FALSE(AutostartEnabled());

  ASSERT_FALSE(SetAutostart(true, "/opt/Brindlow apps/brindlow"));
  EXPECT_TRUE(AutostartEnabled());
  const std::string text = ReadAll(path.value());
  EXPECT_NE(text.find("\nExec=\"/opt/Brindlow apps/brindlow\" --hidden\n"), std::string::npos) << text;
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + path.value() + "'").c_str()), 0) << text;
  }
  // Turned on again: the same entry, no temporary files left beside it.
  ASSERT_FALSE(SetAutostart(true, "/usr/bin/brindlow"));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path("config") + "/autostart")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);

  ASSERT_FALSE(SetAutostart(false, "/usr/bin/brindlow"));
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_FALSE(std::filesystem::exists(path.value()));
  // Off when it is already off is no error.
  EXPECT_FALSE(SetAutostart(false, "/usr/bin/brindlow"));
}

TEST(AutostartEntryText, ProgramPathsAreQuotedAsDesktopEntriesWant) {
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/brindlow", "Exec=\"/usr/bin/brindlow\" --hidden"},
      {"/home/a b/brindlow", "Exec=\"/home/a b/brindlow\" --hidden"},
      {"/tmp/$HOME/x", "Exec=\"/tmp/\\\\$HOME/x\" --hidden"},
      {"/tmp/100%/x", "Exec=\"/tmp/100%%/x\" --hidden"},
      {"/tmp/q\"uote", "Exec=\"/tmp/q\\\\\"uote\" --hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(AutostartEntry(c.program).find(std::string("\n") + c.exec + "\n"), std::string::npos)
        << c.program << "\n" << AutostartEntry(c.program);
  }
}

TEST_F(Autostart, AFolderThatCannotBeWrittenGivesTheReason) {
  // A file where the autostart folder should be.
  std::filesystem::create_directories(dir_.Path("config"));
  std::ofstream(dir_.Path("config/autostart")) << "not a folder";
  const Error err = SetAutostart(true, "/usr/bin/brindlow");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("autostart"), std::string::npos) << err.text();
  EXPECT_FALSE(AutostartEnabled());
}

}  // namespace
}  // namespace brindlow::desktop
