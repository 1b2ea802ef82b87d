// Builds the reports the desktop receives: every emission carries a formatted log
// line, and the node and tunnel lists when a classification is given.
#pragma once

#include <string_view>

#include "base/time.h"
#include "sub/connection_status.h"
#include "sub/desktop_status.h"

namespace brindlow::sub {

class DesktopEmitter {
 public:
  explicit DesktopEmitter(DesktopStatusCallback on_status, const Clock& clock = SystemClock())
      : on_status_(std::move(on_status)), clock_(clock) {}

  // State, message and counts as given; Log = the formatted `log`, or the formatted
  // message when `log` is empty; the lists when `snapshot` is given.
  void Emit(std::string_view state, std::string_view message, std::string_view log, int services, int tunnels,
            const desktopConnectionSnapshot* snapshot = nullptr) const;
  // The first report of a run.
  void Syncing() const;
  // A log-only report: a work connection for `proxy` arrived at `node`.
  void WorkConnection(std::string_view node, std::string_view proxy) const;

  const Clock& clock() const { return clock_; }

 private:
  DesktopStatusCallback on_status_;
  const Clock& clock_;
};

}  // namespace brindlow::sub
