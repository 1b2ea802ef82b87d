// curl run as a real client against a local HTTP server, with its answer taken apart.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brindlow::itest {

struct CurlAnswer {
  int status = 0;         // 0 when curl did not get an answer
  std::string headers;    // the head as received (status line and header lines)
  std::string body;       // as curl wrote it (decoded with --compressed)
  double seconds = 0;     // curl's time_total
  std::string error;      // curl's standard error

  // The value of the first header of this name (case-insensitive); "" when absent.
  std::string Header(const std::string& name) const;
};

// Runs `curl -sS --max-time 15 ARGS...` (the URL among the arguments); the files it
// writes go to dir.
CurlAnswer Curl(const test::TempDir& dir, const std::vector<std::string>& args);

}  // namespace brindlow::itest
