#include <string>
#include <vector>

#include "fuzz_entries.h"
#include "net/websocket_frame.h"

namespace brindlow::fuzz {

namespace {

using namespace net::websocket_frame;

struct Outcome {
  std::string data;
  std::vector<std::string> controls;
  bool failed = false;
  boost::system::error_code error;
};

// Runs a reader over the input arriving `piece` bytes at a time, handing payload out
// into `room` bytes per step, as the connection layer does with its buffers.
Outcome Read(bool server, std::span<const std::uint8_t> input, std::size_t piece, std::size_t room) {
  // A small limit so that refused and accepted lengths both occur often.
  FrameReader reader(server, 4096);
  Outcome o;
  std::vector<std::uint8_t> buffered, out(room);
  std::size_t head = 0;  // bytes of buffered already used up
  std::size_t fed = 0;
  Control c;
  for (;;) {
    auto step = reader.Next(std::span(buffered).subspan(head), out, c);
    if (!step) {
      o.failed = true;
      o.error = step.error().code();
      return o;
    }
    if (step->consumed > buffered.size() - head || step->produced > room) __builtin_trap();
    head += step->consumed;
    switch (step->kind) {
      case FrameReader::Step::kData:
        if (step->produced == 0) __builtin_trap();  // data steps always move forward
        o.data.append(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step->produced));
        continue;
      case FrameReader::Step::kControl:
        if (c.size > kMaxControlPayload) __builtin_trap();
        o.controls.push_back(std::to_string(static_cast<int>(c.opcode)) + ":" +
                             std::string(c.bytes().begin(), c.bytes().end()));
        continue;
      case FrameReader::Step::kSkip:
        if (step->consumed == 0) __builtin_trap();
        continue;
      case FrameReader::Step::kNeedMore:
        if (step->consumed != 0) __builtin_trap();
        break;
    }
    if (fed == input.size()) return o;
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
    const std::size_t n = std::min(piece, input.size() - fed);
    buffered.insert(buffered.end(), input.begin() + static_cast<std::ptrdiff_t>(fed),
                    input.begin() + static_cast<std::ptrdiff_t>(fed + n));
    fed += n;
  }
}

}  // namespace

void FuzzWebSocketFrames(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const bool server = (data[0] & 1) != 0;
  const std::size_t piece = 1 + data[1] % 32;
  const std::size_t room = 1 + (data[0] >> 1) % 64;
  std::span<const std::uint8_t> input(data + 2, size - 2);
  // However the bytes arrive and however small the reads, the stream reads the same.
  const Outcome whole = Read(server, input, input.size() + 1, 65536);
  const Outcome pieces = Read(server, input, piece, room);
  if (whole.data != pieces.data || whole.controls != pieces.controls || whole.failed != pieces.failed ||
      whole.error != pieces.error)
    __builtin_trap();
}

}  // namespace brindlow::fuzz
