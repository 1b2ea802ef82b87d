// A desktop notification reaches the session bus's notification service: a small
// service in Python records the calls. Runs inside desktop_session.sh (its own bus).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <thread>

#include "desktop/platform/platform.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brindlow::desktop {
namespace {

using namespace std::chrono_literals;
using itest::Process;
using itest::Stream;

TEST(DesktopNotice, ReachesTheNotificationServiceWithTheApplicationsName) {
  // Declared before the daemon, so it is destroyed after it and the folder outlasts the process
  // object that writes there.
  test::TempDir dir;
  const std::string record = dir.Path("calls.jsonl");
  Process daemon("notifications", {"/usr/bin/python3", std::string(BRINDLOW_TEST_DIR) + "/notification_daemon.py", record});
  // The notice must not go out before the service has reported ready, or there may be nobody on
  // the bus to record it.
  ASSERT_TRUE(daemon.WaitLine(Stream::kOut, "ready", 20s)) << daemon.Tail();

  platform::ShowDesktopNotice("Brindlow：隧道离线", "隧道 web 已离线");
  std::string line;
  // Polls for up to 5 s (100 rounds of 50 ms). The file is opened anew each round, as a file that
  // is missing or still empty just leaves line empty.
  for (int i = 0; i < 100 && line.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(record);
    std::getline(in, line);
  }
  ASSERT_FALSE(line.empty()) << "no Notify call arrived\n" << daemon.Tail();
  const auto call = nlohmann::json::parse(line);
  // The test passed a title and a body and nothing else, so the name, icon and desktop-entry hint
  // are filled in by ShowDesktopNotice.
  EXPECT_EQ(call["app"], "Brindlow");
  EXPECT_EQ(call["icon"], "com.pelnore.Brindlow");
  EXPECT_EQ(call["summary"], "Brindlow：隧道离线");
  EXPECT_EQ(call["body"], "隧道 web 已离线");
  EXPECT_EQ(call["hints"]["desktop-entry"], "com.pelnore.Brindlow");
}

}  // namespace
}  // namespace brindlow::desktop
