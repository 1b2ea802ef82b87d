// Desktop notifications of the signed-in run: a node that was connected and is lost,
// a tunnel that was online and goes offline, and each of them back again. Made from
// the successive states the window shows; at most one notification per node or
// tunnel per minute, so a connection that flaps does not flood the desktop: a change
// inside the minute waits, and is told when the minute is over if it still holds.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "sub/desktop_status.h"

namespace brindlow::desktop {

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

class StatusNotices {
 public:
  static constexpr std::chrono::seconds kMinInterval{60};

  explicit StatusNotices(Clock& clock) : clock_(clock) {}

  // The notifications the change from the last state to this one calls for. Nodes
  // and tunnels seen for the first time only set what counts as their last state.
  // Safe from any thread.
  std::vector<Notice> Update(const std::vector<sub::DesktopNodeStatus>& nodes,
                             const std::vector<sub::DesktopTunnelStatus>& tunnels);
  // Forgets every node and tunnel (sign-out, notifications turned off).
  void Reset();

 private:
  // What was last told of one node or tunnel, and when.
  struct Told {
    bool up = false;  // connected / online
    Clock::TimePoint at{};
    bool ever = false;  // told at least once (the first state is not told)
  };
  void Consider(const std::string& key, bool up, bool counts, Notice when_down, Notice when_up,
                std::vector<Notice>& out);

  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Told> told_;
};

}  // namespace brindlow::desktop
