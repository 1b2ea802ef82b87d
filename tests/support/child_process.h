// A helper program started by a test (a Go peer, a proxy daemon): its standard output
// is read line by line; it is killed and reaped when the object goes away.
#pragma once

#include <string>
#include <vector>

namespace brindlow::test {

class ChildProcess {
 public:
  // Starts argv[0] with these arguments. Throws when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its line break; "" at the end.
  std::string ReadLine();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

}  // namespace brindlow::test
