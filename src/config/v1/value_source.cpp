#include "config/v1/value_source.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/v1/format.h"

namespace brindlow::config::v1 {

Error ValueSource::Validate() const {
  if (Type != "file") return Error::New("unsupported value source type: " + Type + " (only 'file' is supported)");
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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    return Error::New("failed to read file " + path + ": open " + path + ": " +
                      (e != 0 ? std::string(std::strerror(e)) : std::string("cannot open")));
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return Error::New("failed to read file " + path + ": read " + path + ": is a directory");
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error::New("failed to read file " + path + ": read " + path + ": input/output error");
  return std::string(TrimSpace(buf.str()));
}

}  // namespace brindlow::config::v1
