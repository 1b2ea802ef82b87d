#include "client_hello_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brindlow::fuzz::FuzzClientHello(data, size);
  return 0;
}
