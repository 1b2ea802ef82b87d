// The profiling endpoints under /debug/pprof/ (when webServer.pprofEnable is set),
// following the paths of Go's net/http/pprof so that its clients find them:
//   ""          an index of the endpoints
//   "cmdline"   the process command line, arguments separated by NUL bytes
//   "profile"   a CPU profile of ?seconds=N (default 30, below the 60 s write time-out),
//               taken with gperftools' CPU profiler (its format is read by pprof);
//               501 when the program was built without it
//   "symbol"    symbol lookup: GET tells that lookups work, POST (or GET with a query)
//               of "0xADDR+0xADDR..." answers "0xADDR name" lines
//   "trace"     an execution trace: Go's runtime has one, this program does not (501)
#pragma once

#include <string>

#include "base/asio.h"
#include "client/admin/message.h"

namespace brindlow::admin {

// name is the path below /debug/pprof/.
Awaitable<AdminResponse> HandlePprof(AdminRequest req, std::string name);

// Whether CPU profiles can be taken (the program was built with the profiler).
bool CPUProfilerAvailable();

}  // namespace brindlow::admin
