/*
 * Turns start at login on and off by writing or removing one desktop entry in the user's autostart
 * folder. The entry's path is worked out anew from the environment on each call, and the file
 * itself is the only record of the setting. Failures come back as errors or, when the setting is
 * only read, as "off".
 */
#include "desktop/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace brindlow::desktop {

namespace fs = std::filesystem;

namespace {

// An argument of Exec= as desktop entries want it: quoted, with the
// characters that stay special inside quotes escaped, and "%" doubled (field codes).
std::string QuoteExecArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += "\\\\";  // the entry's own escape, then the quoting's
      out += c;
    } else if (c == '%') {
      // "/opt/50%/app" becomes "/opt/50%%/app"; a single "%" would be read as the start of a field
      // code.
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

}  // namespace

Result<std::string> AutostartEntryPath() {
  fs::path base;
  // A relative or empty XDG_CONFIG_HOME counts as unset, and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) {
    base = fs::path(home) / ".config";
  } else {
    return Error::New("无法确定自动启动目录：HOME 与 XDG_CONFIG_HOME 均未设置");
  }
  return (base / "autostart" / (std::string(kAppId) + ".desktop")).string();
}

std::string AutostartEntry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Brindlow\n"
         "Comment=Start Brindlow in the tray at login\n"
         "Exec=" + QuoteExecArgument(program) + " " + kStartHiddenFlag + "\n"
         "Icon=" + std::string(kAppId) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartEnabled() {
  auto path = AutostartEntryPath();
  std::error_code ec;
  // Only the presence of a regular file counts; its content is not read.
  return path.ok() && fs::is_regular_file(path.value(), ec);
}

Error SetAutostart(bool on, const std::string& program) {
  auto path_r = AutostartEntryPath();
  if (!path_r.ok()) return path_r.error();
  const fs::path path = path_r.value();
  std::error_code ec;
  if (!on) {
    // remove gives false without an error when there is no such file, so switching off twice
    // succeeds.
    if (!fs::remove(path, ec) && ec) return Error::New("无法删除自动启动项 " + path.string() + ": " + ec.message());
    return {};
  }
  if (!fs::path(program).is_absolute()) return Error::New("program path is not absolute: " + program);
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error::New("无法创建自动启动目录 " + path.parent_path().string() + ": " + ec.message());
  // The temporary file lies in the same folder, so the rename stays within one file system.
  std::string tmp = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Errno("无法写入自动启动项 " + path.string());
  const std::string text = AutostartEntry(program);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Stopping early leaves done short of the text size, which the check below turns into a
    // failure.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file with mode 0600. The data is synced before the rename puts it in
  // place.
  const bool written = done == text.size() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Errno("无法写入自动启动项 " + path.string());
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace brindlow::desktop
