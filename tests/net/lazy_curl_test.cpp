// libcurl through the lazy loader: nothing of it is mapped until the first call,
// and calls forward their arguments with the types libcurl reads them as.
#include <curl/curl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

bool LibcurlMapped() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        if (std::string(info->dlpi_name).find("libcurl") != std::string::npos) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

TEST(LazyCurl, LoadsOnFirstUseAndForwardsEveryArgumentType) {
  // The test program links no libcurl of its own, so only the loader can map it.
  EXPECT_FALSE(LibcurlMapped());

  const auto path = std::filesystem::path(testing::TempDir()) / ("lazy_curl_" + std::to_string(::getpid()));
  std::string body;
  for (int i = 0; i < 1000; ++i) body += std::to_string(i) + ",";
  std::ofstream(path) << body;
  const std::string url = "file://" + path.string();

  // A resume offset (an off_t option) must reach libcurl as that number: the
  // transfer starts there, and one past the end is refused.
  const struct {
    curl_off_t offset;
    CURLcode want;
  } cases[] = {{0, CURLE_OK}, {1234, CURLE_OK}, {static_cast<curl_off_t>(body.size()) + 1, CURLE_BAD_DOWNLOAD_RESUME}};
  for (const auto& c : cases) {
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(LibcurlMapped());
    std::string got;
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);                   // pointer
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "file"), CURLE_OK);              // pointer
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), CURLE_OK);                       // long
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect), CURLE_OK);             // function
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &got), CURLE_OK);                    // pointer
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, c.offset), CURLE_OK);        // off_t
    EXPECT_EQ(curl_easy_perform(h), c.want) << "offset " << c.offset;
    if (c.want == CURLE_OK) {
      EXPECT_EQ(got, body.substr(static_cast<std::size_t>(c.offset)));
      curl_off_t size = 0;
      EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
      EXPECT_EQ(size, static_cast<curl_off_t>(got.size()));
    }
    curl_easy_cleanup(h);
  }
  std::filesystem::remove(path);
}

}  // namespace
