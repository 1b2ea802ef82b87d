#include <string_view>

#include "fuzz_entries.h"
#include "msg/frame.h"

namespace brindlow::fuzz {

namespace {

// Every proper prefix of a complete frame asks for more bytes; none is an error and
// none yields a frame.
void CheckPrefixes(std::string_view frame) {
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{8}, msg::kFrameHeaderSize, frame.size() - 1}) {
    if (cut >= frame.size()) continue;
    auto r = msg::ParseFrame(frame.substr(0, cut));
    if (!r.ok() || r->has_value()) __builtin_trap();
  }
}

}  // namespace

void FuzzMsgFrame(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto parsed = msg::ParseFrame(rest);
    if (!parsed.ok() || !parsed->has_value()) return;
    const auto& f = **parsed;
    if (f.consumed < msg::kFrameHeaderSize || f.consumed > rest.size()) __builtin_trap();
    if (f.consumed - msg::kFrameHeaderSize > static_cast<std::size_t>(msg::kMaxMsgLength)) __builtin_trap();
    CheckPrefixes(rest.substr(0, f.consumed));

    // What was read encodes to a frame of the same kind that reads back equal
    // (unless escaping made the body longer than a reader accepts).
    msg::EncodedFrame again = msg::EncodeFrame(f.message);
    if (again.header[0] != rest[0]) __builtin_trap();
    if (again.body.size() <= static_cast<std::size_t>(msg::kMaxMsgLength)) {
      const std::string bytes = again.Bytes();
      auto back = msg::ParseFrame(bytes);
      if (!back.ok() || !back->has_value() || (*back)->consumed != bytes.size() || !((*back)->message == f.message)) {
        __builtin_trap();
      }
    }
    rest.remove_prefix(f.consumed);
  }
}

}  // namespace brindlow::fuzz
