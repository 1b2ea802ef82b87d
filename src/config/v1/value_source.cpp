/*
 * Checks the description of an external value and reads that value from a file. Resolve runs
 * Validate first, then rules out unsuitable kinds of file, reads at most one byte more than the
 * size limit and trims the result. The first failure ends the work and comes back as the error.
 */
#include "config/v1/value_source.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "config/v1/format.h"

namespace brindlow::config::v1 {

Error ValueSource::Validate() const {
  if (Type != "file") return Error::New("unsupported value source type: " + Type + " (only 'file' is supported)");
  // Has to precede the Path check, which dereferences File.
  if (!File) return Error::New("file configuration is required when type is 'file'");
  if (File->Path.empty()) return Error::New("file path cannot be empty");
  return {};
}

Error ValidateValueSource(const std::optional<ValueSource>& src) {
  if (!src) return Error::New("valueSource cannot be nil");
  return src->Validate();
}

Result<std::string> ValueSource::Resolve() const {
  if (auto err = Validate()) return err;
  const std::string& path = File->Path;
  auto fail = [&](const std::string& why) { return Error::New("failed to read file " + path + ": " + why); };
  // The path comes from a delivered text: only a regular file of modest size is
  // read, so a device or pipe can never stall or exhaust the client.
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) return fail("open " + path + ": " + ec.message());
  if (std::filesystem::is_directory(status)) return fail("read " + path + ": is a directory");
  if (!std::filesystem::is_regular_file(status)) return fail("open " + path + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    return fail("open " + path + ": " + (e != 0 ? std::string(std::strerror(e)) : std::string("cannot open")));
  }
  // The extra byte tells a file of exactly 1048576 bytes, which passes, from a larger one, which
  // fills all 1048577 bytes and is refused below.
  std::string text(kMaxValueSourceFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends in EOF and sets failbit, which is normal here, so only
  // badbit counts as a read error.
  if (in.bad()) return fail("read " + path + ": input/output error");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxValueSourceFileSize)
    return fail("read " + path + ": file is larger than " + std::to_string(kMaxValueSourceFileSize) + " bytes");
  return std::string(TrimSpace(text));
}

}  // namespace brindlow::config::v1
