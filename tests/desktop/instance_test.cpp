// The single-instance guard's socket and folder, on real local sockets.
#include "desktop/platform/linux/instance_socket.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace brindlow::desktop::platform {
namespace {

namespace fs = std::filesystem;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brindlow-instance-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(InstanceTest, SocketIsPrivateFromTheMomentItExists) {
  const mode_t previous = umask(0);  // the loosest the program could inherit
  auto fd = ListenPrivateSocket((dir_ / "s").string());
  umask(previous);
  ASSERT_TRUE(fd) << fd.error().text();
  close(*fd);
  struct stat st {};
  ASSERT_EQ(lstat((dir_ / "s").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
  // And the process's umask is back as it was.
  const mode_t now = umask(previous);
  EXPECT_EQ(now, previous);
}

TEST_F(InstanceTest, WithoutARuntimeFolderAPrivateOneIsUsed) {
  // One process per case under ctest, so GLib reads XDG_CACHE_HOME here first.
  const fs::path cache = dir_ / "cache";
  fs::create_directories(cache / "brindlow-runtime");
  fs::permissions(cache / "brindlow-runtime", fs::perms(0755));
  ASSERT_EQ(setenv("XDG_CACHE_HOME", cache.c_str(), 1), 0);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = saved != nullptr ? saved : "";
  unsetenv("XDG_RUNTIME_DIR");

  auto dir = DesktopRuntimeDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, (cache / "brindlow-runtime").string());
  struct stat st {};
  ASSERT_EQ(lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << std::oct << st.st_mode;  // tightened
  EXPECT_EQ(st.st_uid, getuid());

  // A link planted in its place is not followed.
  fs::remove_all(cache / "brindlow-runtime");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", cache / "brindlow-runtime");
  EXPECT_FALSE(DesktopRuntimeDir());

  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

// Runs the default GLib main context on a thread of its own, where the guard answers.
class MainLoopThread {
 public:
  MainLoopThread() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
  ~MainLoopThread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

TEST_F(InstanceTest, OnlyAStartOfTheSameUserIsAnswered) {
  MainLoopThread loop;
  std::atomic<int> activations{0};

  // A holder that answers another user only: our own start is that other user to it.
  {
    auto holder = AcquireDesktopInstanceIn(dir_.string(), getuid() + 1);
    ASSERT_TRUE(holder) << holder.error().text();
    ASSERT_TRUE(holder->acquired);
    holder->guard->OnActivate([&] { ++activations; });
    auto second = AcquireDesktopInstanceIn(dir_.string(), getuid());
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->acquired);
    EXPECT_EQ(activations.load(), 0);
  }

  auto holder = AcquireDesktopInstanceIn(dir_.string(), getuid());
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE(holder->acquired);
  holder->guard->OnActivate([&] { ++activations; });
  auto second = AcquireDesktopInstanceIn(dir_.string(), getuid());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->acquired);
  EXPECT_EQ(activations.load(), 1);  // the holder answers after it has acted
}

}  // namespace
}  // namespace brindlow::desktop::platform
