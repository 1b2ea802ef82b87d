#include "desktop/view_state.h"

#include <fmt/format.h>

namespace brindlow::desktop {

std::pair<std::string, std::string> desktopPhase(const sub::DesktopStatus& status) {
  const std::string& s = status.State;
  if (s == "idle" || s == "authenticating" || s == "connecting" || s == "connected" || s == "degraded" ||
      s == "warning" || s == "stopping" || s == "stopped" || s == "error")
    return {s, status.Message};
  if (s == "configured")
    return {"connecting", fmt::format("{}（服务 {} 个，隧道 {} 条）", status.Message, status.Services, status.TunnelCount)};
  if (s == "online") return {"connected", status.Message};
  if (s == "sync-error") return {"warning", status.Message};
  return {"authenticating", status.Message};  // "syncing" and anything unknown
}

std::string desktopVersionLabel(std::string_view version) {
  std::string v = trimSpace(version);
  if (v.empty()) return "未知版本";
  if (v == "dev") return "开发版（未注入发行版本）";
  if (v.front() == 'v') return v;
  return "v" + v;
}

namespace {

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // every byte that does not continue a sequence starts one
  }
  return n;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length (0xFFFD, 1 when invalid).
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decodeAt(s, begin);
    if (!isSpace(cp)) break;
    begin += len;
  }
  // Scan forward to find where the trailing run of spaces begins.
  std::size_t end = begin, i = begin;
  while (i < s.size()) {
    auto [cp, len] = decodeAt(s, i);
    i += len;
    if (!isSpace(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string redactSecrets(std::string_view text, std::string_view secret) {
  if (codePoints(secret) < 3) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append("[已隐藏]");
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace brindlow::desktop
