/*
 * Converts segment headers between struct and little-endian bytes, checking each length before the
 * bytes behind it are used.
 */
#include "net/kcp/segment.h"

#include "net/kcp/le.h"

namespace brindlow::net::kcp {

void EncodeSegmentHeader(const SegmentHeader& h, unsigned char* out) {
  PutLe32(out, h.conv);
  out[4] = h.cmd;
  out[5] = h.frg;
  PutLe16(out + 6, h.wnd);
  PutLe32(out + 8, h.ts);
  PutLe32(out + 12, h.sn);
  PutLe32(out + 16, h.una);
  PutLe32(out + 20, h.len);
}

SegmentError ParseSegment(std::span<const unsigned char> in, ParsedSegment& out, std::size_t& consumed) {
  if (in.size() < kSegmentHeader) return SegmentError::kShortHeader;
  SegmentHeader& h = out.header;
  const unsigned char* p = in.data();
  h.conv = GetLe32(p);
  h.cmd = p[4];
  h.frg = p[5];
  h.wnd = GetLe16(p + 6);
  h.ts = GetLe32(p + 8);
  h.sn = GetLe32(p + 12);
  h.una = GetLe32(p + 16);
  h.len = GetLe32(p + 20);
  // The four commands are consecutive, 81 to 84, so one range check covers them.
  if (h.cmd < kPush || h.cmd > kWindowTell) return SegmentError::kBadCommand;
  // Comparing len with what remains avoids the overflow that adding 24 to it could cause; the
  // first check keeps the subtraction from wrapping.
  if (h.len > in.size() - kSegmentHeader) return SegmentError::kShortPayload;
  out.payload = in.subspan(kSegmentHeader, h.len);
  consumed = kSegmentHeader + h.len;
  return SegmentError::kNone;
}

bool PeekConversation(std::span<const unsigned char> in, std::uint32_t& conv) {
  if (in.size() < kSegmentHeader) return false;
  conv = GetLe32(in.data());
  return true;
}

}  // namespace brindlow::net::kcp
