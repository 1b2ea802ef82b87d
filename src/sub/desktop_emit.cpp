/*
 * Builds a fresh DesktopStatus for each report and passes it to the stored callback before
 * returning, so a slow callback holds up the caller.
 */
#include "sub/desktop_emit.h"

#include "sub/desktop_log.h"

namespace brindlow::sub {

void DesktopEmitter::Emit(std::string_view state, std::string_view message, std::string_view log, int services,
                          int tunnels, const desktopConnectionSnapshot* snapshot) const {
  DesktopStatus st;
  st.State = state;
  st.Message = message;
  st.Services = services;
  st.TunnelCount = tunnels;
  st.Log = formatDesktopLog(state, log.empty() ? message : log, clock_);
  // Without a snapshot both lists stay absent rather than empty, and the reader of the report can
  // tell the two apart.
  if (snapshot != nullptr) {
    st.Nodes = snapshot->nodes;
    st.TunnelStates = snapshot->tunnels;
  }
  on_status_(st);
}

void DesktopEmitter::Syncing() const {
  DesktopStatus st;
  st.State = "syncing";
  st.Message = "正在认证并同步配置";
  st.Log = formatDesktopLog(st.State, st.Message, clock_);
  on_status_(st);
}

void DesktopEmitter::WorkConnection(std::string_view node, std::string_view proxy) const {
  DesktopStatus st;
  std::string line = "[INFO] [节点 ";
  line += node;
  line += "] [隧道 ";
  line += proxy;
  line += "] 新连接到达";
  // The line already starts with a level tag, so the state given here adds none.
  st.Log = formatDesktopLog("connected", line, clock_);
  on_status_(st);
}

}  // namespace brindlow::sub
