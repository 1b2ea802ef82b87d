/*
 * Decides by the first two bytes whether a download is a gzip archive, and if so copies the one
 * executable out of it through libarchive. The loop over the entries runs to the end of the
 * archive even after the executable has been written, because a second one makes the whole package
 * unsuitable. The output stays in a TempFile until Keep() at the end, so an early return deletes
 * whatever was written so far.
 */
#include "update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "update/temp_file.h"

namespace brindlow::update {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// An archive's data is read past every entry to find a second executable; this
// bounds the work a hostile archive (a few MiB inflating to terabytes) can cause.
constexpr std::uint64_t kMaxEntries = 100000;

Error ArchiveError(const char* prefix, archive* a) {
  const char* why = archive_error_string(a);
  return Error::Wrap(prefix, Error::New(why != nullptr ? why : "unknown archive error"));
}

// A file that cannot be opened or holds fewer than two bytes counts as not gzip, and its path is
// then returned unchanged.
bool StartsWithGzipMagic(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[2] = {0, 0};
  const ssize_t n = ::read(fd, magic, 2);
  ::close(fd);
  return n == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

bool IsExecutableName(const char* pathname) {
  if (pathname == nullptr) return false;
  std::string_view name(pathname);
  // Both separators are cut, so "./ryxc" and "bin\ryxc.exe" match, while "bin/" leaves an empty
  // name and does not.
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name == "ryxc" || name == "ryxc.exe";
}

}  // namespace

brindlow::Result<std::string> extractReleasePackage(const std::string& path, std::uint64_t limit) {
  if (!StartsWithGzipMagic(path)) return path;
  const Error unsuitable = Error::New("update package must contain one valid executable");
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return Error::Wrap("open update package", Error::New("out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 << 10) != ARCHIVE_OK) {
    return ArchiveError("open update package", a.get());
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  std::optional<TempFile> out;
  std::uint64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings from libarchive stop the extraction too, since only ARCHIVE_OK passes.
    if (rc != ARCHIVE_OK) return ArchiveError("read update package", a.get());
    if (++entries > kMaxEntries) return unsuitable;
    // Hard links carry no data of their own; symbolic links, folders and devices are not files.
    const bool regular = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
    if (!regular || !IsExecutableName(archive_entry_pathname(entry))) continue;
    if (out) return unsuitable;  // a second executable
    const la_int64_t size = archive_entry_size(entry);
    // Past this test size lies between 1 and limit, which bounds what is written below.
    if (!archive_entry_size_is_set(entry) || size <= 0 || static_cast<std::uint64_t>(size) > limit) return unsuitable;
    auto created = TempFile::Create(dir.empty() ? "." : dir, ".brindlow-ryxc-update-extracted-");
    if (!created) return created.error();
    out.emplace(std::move(*created));
    std::array<char, 64 << 10> buf;
    std::uint64_t written = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return ArchiveError("read update package", a.get());
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      // Tested before the write, so no more than the declared size reaches the disk.
      if (written > static_cast<std::uint64_t>(size)) return unsuitable;
      // write() may take only part of the buffer: if it takes 40000 of 65536 bytes, off becomes
      // 40000 and the next turn offers the other 25536.
      for (la_ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(out->fd(), buf.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return Error::New("write " + out->path() + ": " + std::strerror(errno));
        }
        off += w;
      }
    }
    // Only a short entry can differ here, since a longer one was refused in the loop.
    if (written != static_cast<std::uint64_t>(size)) return ArchiveError("read update package", a.get());
  }
  if (!out) return Error::New("update package does not contain ryxc executable");
  if (auto err = out->SyncAndClose()) return err;
  return out->Keep();
}

}  // namespace brindlow::update
