// Unpacking release packages: only one regular "ryxc" file is ever written, under
// a name of our own, whatever the archive says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"
#include "update/package.h"
#include "update/release_fixture.h"

namespace brindlow::update {
namespace {

using test::PackageEntry;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ExtractReleasePackage, PlainFileIsReturnedAsItIs) {
  test::TempDir dir;
  // The lone 0x1f is only the first of gzip's two magic bytes, so it has to pass as a plain file,
  // and so does an empty one. The returned path equals the input, meaning no copy is made.
  for (const std::string body : {std::string("\x7f" "ELF binary"), std::string("\x1f"), std::string()}) {
    const std::string path = dir.Write("release", body);
    auto got = extractReleasePackage(path, 1 << 20);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, path);
  }
}

TEST(ExtractReleasePackage, TheOneExecutable) {
  struct Case {
    const char* what;
    std::vector<PackageEntry> entries;
    std::string want_error;  // empty: the entry's data is unpacked
  };
  const std::string exe = "#!/bin/sh\necho new\n";
  // The expected error depends on the kind of entry. Links, folders and near-miss names don't
  // count as an executable, so the package "does not contain" one. A regular file with a matching
  // name does count, but being doubled, empty or too large breaks "one valid executable".
  const std::vector<Case> cases = {
      {"in a folder beside other files",
       {{"pkg/", "", PackageEntry::kDirectory}, {"pkg/README", "read me"}, {"pkg/ryxc", exe}}, ""},
      {"windows name", {{"ryxc.exe", exe}}, ""},
      {"traversal name: only the base name counts", {{"../../../../tmp/ryxc", exe}}, ""},
      {"absolute name", {{"/usr/bin/ryxc", exe}}, ""},
      {"two executables in different folders", {{"a/ryxc.exe", exe}, {"b/ryxc.exe", exe}},
       "update package must contain one valid executable"},
      {"ryxc and ryxc.exe", {{"ryxc", exe}, {"x/ryxc.exe", "other"}}, "update package must contain one valid executable"},
      {"empty executable", {{"ryxc", ""}}, "update package must contain one valid executable"},
      {"executable over the limit", {{"ryxc", std::string(4097, 'x')}},
       "update package must contain one valid executable"},
      {"symbolic link named ryxc", {{"ryxc", "", PackageEntry::kSymlink, "/etc/passwd"}},
       "update package does not contain ryxc executable"},
      {"hard link named ryxc", {{"other", exe}, {"ryxc", "", PackageEntry::kHardlink, "other"}},
       "update package does not contain ryxc executable"},
      {"folder named ryxc", {{"ryxc/", "", PackageEntry::kDirectory}},
       "update package does not contain ryxc executable"},
      {"no entry at all", {}, "update package does not contain ryxc executable"},
      {"similar names only", {{"ryxc.sh", exe}, {"myryxc", exe}, {"ryxc.exe.txt", exe}},
       "update package does not contain ryxc executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a folder of its own, so the listings below show only what this one call left
    // there.
    test::TempDir dir;
    const std::string path = dir.Write("package.tar.gz", test::TarGz(c.entries));
    // The limit applies to the unpacked size: the 4097-byte entry exceeds it by a single byte,
    // while exe has 19 bytes.
    auto got = extractReleasePackage(path, 4096);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want_error);
      // Nothing is left behind: the folder holds the package alone.
      EXPECT_EQ(test::FolderListing(dir.Path("")), std::vector<std::string>{"package.tar.gz"});
      // A refused package has no path to inspect, so the checks below are for successful cases
      // only.
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // The executable lands beside the package, even for entry names that climb out with "../" or
    // start at the root.
    EXPECT_EQ(std::filesystem::path(*got).parent_path(), std::filesystem::path(path).parent_path());
    EXPECT_TRUE(std::filesystem::path(*got).filename().string().starts_with(".brindlow-ryxc-update-extracted-"));
    // Compares with exe and not with the case's own entry, so every row that expects success must
    // carry exe as its executable.
    EXPECT_EQ(ReadFile(*got), exe);
    struct stat st {};
    ASSERT_EQ(::stat(got->c_str(), &st), 0);
    // The mask drops the file type bits. What remains gives the owner full access and nobody else
    // any.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(test::FolderListing(dir.Path("")).size(), 2u);  // the package and the executable, nothing else
  }
}

TEST(ExtractReleasePackage, DamagedArchives) {
  test::TempDir dir;
  // Data that does not compress, so that a cut falls well inside the entry.
  std::string noise;
  std::uint32_t x = 12345;
  // Unsigned arithmetic wraps modulo 2^32, and the fixed start value gives the same bytes on every
  // run. The top byte is used because the low bits of such a generator repeat after short periods.
  for (int i = 0; i < 400000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::string good = test::TarGz({{"ryxc", noise}});
  std::string bad_header = good;
  // The two magic bytes stay intact, so the file is still treated as gzip and fails on opening
  // instead of being returned as a plain file.
  bad_header[2] = 0x07;  // not "deflate"
  // The gzip header survives in the first half, so opening succeeds and the error appears only
  // while the entry is read.
  std::string cut = good.substr(0, good.size() / 2);
  struct Case {
    const char* what;
    std::string bytes;
    std::string prefix;
  };
  // The prefix tells the failing stage apart: a header that can't be accepted fails on "open",
  // missing data on "read".
  for (const Case& c : {Case{"bad gzip header", bad_header, "open update package: "},
                        Case{"cut short", cut, "read update package: "},
                        Case{"gzip magic then garbage", std::string("\x1f\x8b") + std::string(40, '\x01'),
                             "open update package: "}}) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Write("p.tgz", c.bytes);
    // The limit of 1048576 lies above the 400000 bytes of noise, so size can't be the reason for a
    // refusal here.
    auto got = extractReleasePackage(path, 1 << 20);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(c.prefix)) << got.error().text();
    EXPECT_EQ(test::FolderListing(dir.Path("")), std::vector<std::string>{"p.tgz"});
  }
}

}  // namespace
}  // namespace brindlow::update
