// Feeds every seed of the ClientHello corpus to its fuzz entry, so the seeds run under
// every preset (and clean under ASan+UBSan) without libFuzzer.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "client_hello_entry.h"
#include "ryxs/vhost/client_hello.h"

namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, ClientHelloSeedsRunClean) {
  std::size_t count = 0;
  std::size_t named = 0;
  for (const auto& f : fs::directory_iterator(fs::path(CORPUS_DIR) / "client_hello")) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(f.path().string());
    brindlow::fuzz::FuzzClientHello(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto r = brindlow::ryxs::vhost::ParseClientHello(std::string_view(bytes.data(), bytes.size()));
    named += r.ok() && r->has_value() && !(*r)->server_name.empty();
    ++count;
  }
  EXPECT_GT(count, 0u);
  EXPECT_GT(named, 0u);  // the seeds hold real hellos, not only broken ones
}

}  // namespace
